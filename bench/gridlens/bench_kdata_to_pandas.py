"""K data to pyarrow and pandas through gridlens, against the peers a user has.

    QVX_BUILD_DIR=build .venv/bin/python bench/gridlens/bench_kdata_to_pandas.py [BARS]

For BARS bars (default 1,000,000) of one KData, in one run, best of five:

  getKDataView          the view alone (build/bin/bench_kdata_view, same bars)
  gridlens -> pyarrow   kdata_to_pa(kdata): the view, the IPC stream, the copy
                        into numpy and pyarrow's read
  pyarrow from numpy    the same table built by pyarrow from a numpy record
                        array of the bars (the view's work: one strided column
                        gathered per field, microseconds scaled to nanoseconds)
  gridlens -> pandas    kdata_to_pa(kdata).to_pandas()
  record list -> pandas the frame a user builds in Python from the host
                        module's KRecordList, one pass over the records
"""

import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
BUILD = BUILD if BUILD.is_absolute() else ROOT / BUILD
sys.path.insert(0, str(BUILD / "python"))
SUFFIX = f"{sys.version_info.major}{sys.version_info.minor}"
qv = __import__(f"quanvex{SUFFIX}")
gl = __import__(f"gridlens{SUFFIX}")

COLUMNS = ["open", "high", "low", "close", "amount", "volume"]
RECORD = np.dtype([("datetime", "<i8")] + [(c, "<f8") for c in COLUMNS])  # a KRecord's layout


def best(fn, runs=5):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def pyarrow_from_numpy(records):
    return pa.table({"datetime": pa.array(records["datetime"] * 1000, type=pa.timestamp("ns")),
                     **{c: pa.array(records[c]) for c in COLUMNS}})


def pandas_from_record_list(records):
    stamps, columns = [], {c: [] for c in COLUMNS}
    o, h, lo, c, a, v = (columns[k] for k in COLUMNS)
    for r in records:
        stamps.append(r.datetime.timestamp() * 1000)
        o.append(r.openPrice)
        h.append(r.highPrice)
        lo.append(r.lowPrice)
        c.append(r.closePrice)
        a.append(r.transAmount)
        v.append(r.transCount)
    return pd.DataFrame({"datetime": pd.to_datetime(stamps, unit="ns"), **columns})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    records = qv.testing.syntheticKRecords(n)
    kdata = qv.KData.fromRecords(records)
    # The same bars as a numpy record array, for the pyarrow peer.
    reference = gl.kdata_to_pa(kdata)
    array = np.empty(n, dtype=RECORD)
    array["datetime"] = reference.column("datetime").cast(pa.int64()).to_numpy() // 1000
    for c in COLUMNS:
        array[c] = reference.column(c).to_numpy()

    t_gl_pa, table = best(lambda: gl.kdata_to_pa(kdata))
    t_np_pa, peer = best(lambda: pyarrow_from_numpy(array))
    assert table.equals(peer)
    t_gl_pd, frame = best(lambda: gl.kdata_to_pa(kdata).to_pandas())
    t_list_pd, peer_frame = best(lambda: pandas_from_record_list(records), runs=2)
    pd.testing.assert_frame_equal(frame, peer_frame, check_exact=True)

    out = subprocess.run([str(BUILD / "bin" / "bench_kdata_view"), str(n)], capture_output=True,
                         text=True, check=True).stdout.split()
    t_view = float(out[1]) / 1e3

    print(f"{n} bars, best of runs")
    print(f"  getKDataView            {t_view * 1e3:9.1f} ms   view / pyarrow from numpy = "
          f"{t_view / t_np_pa:.2f}x")
    print(f"  gridlens -> pyarrow     {t_gl_pa * 1e3:9.1f} ms")
    print(f"  pyarrow from numpy      {t_np_pa * 1e3:9.1f} ms   gridlens / pyarrow = "
          f"{t_gl_pa / t_np_pa:.2f}x")
    print(f"  gridlens -> pandas      {t_gl_pd * 1e3:9.1f} ms")
    print(f"  record list -> pandas   {t_list_pd * 1e3:9.1f} ms   speed-up of gridlens = "
          f"{t_list_pd / t_gl_pd:.1f}x")


if __name__ == "__main__":
    main()
