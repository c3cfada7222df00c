"""The indicators view against the peers a user has, and its parallel speed-up.

    QVX_BUILD_DIR=build .venv/bin/python bench/gridlens/bench_inds_view.py [STOCKS [DAYS]]

Ten indicators (CLOSE, OPEN, HIGH, LOW, VOL, AMO and MA over 5, 10, 20 and 60
bars) over STOCKS stocks (default 500) of DAYS day bars (default 2,500) of a
fixture market, query mode over the whole calendar, in one run:

  view, 1 worker         getIndicatorsView alone on a pool of one worker
  view, N workers        the same on one worker per hardware thread
                         (both from build/bin/bench_inds_view, best of three,
                         with the CPU time of those runs: on a shared machine
                         it shows what the pool added, whatever cores it got)
  gridlens -> pyarrow    get_inds_view_pyarrow: the view, the IPC stream, the
                         copy into numpy and pyarrow's read
  pyarrow from numpy     the same table made in numpy and pyarrow from numpy
                         arrays of every stock's bars (the view's work: the
                         indicators in numpy, the blocks laid end to end)
  gridlens -> pandas     get_inds_view(...)
  record list -> pandas  the frame a user builds from each stock's KRecordList
                         in Python (as bench_kdata_to_pandas.py does), the
                         moving averages by pandas' rolling means, the stocks'
                         frames concatenated

The tables of gridlens and of both peers are checked to be the same.
"""

import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa

from bench_kdata_to_pandas import pandas_from_record_list  # the frame of one record list

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
BUILD = BUILD if BUILD.is_absolute() else ROOT / BUILD
sys.path.insert(0, str(BUILD / "python"))
SUFFIX = f"{sys.version_info.major}{sys.version_info.minor}"
qv = __import__(f"quanvex{SUFFIX}")
gl = __import__(f"gridlens{SUFFIX}")

PARTS = [("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"),
         ("VOL", "volume"), ("AMO", "amount")]
WINDOWS = [5, 10, 20, 60]
NAMES = [p for p, _ in PARTS] + ["MA"] * len(WINDOWS)


def indicators():
    return [getattr(qv, p)() for p, _ in PARTS] + [qv.MA(qv.CLOSE(), n) for n in WINDOWS]


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def moving_mean(x, n):
    """The mean of the last n values; NaN while fewer than n."""
    out = np.full(len(x), np.nan)
    if len(x) >= n:
        c = np.cumsum(np.insert(x, 0, 0.0))
        out[n - 1:] = (c[n:] - c[:-n]) / n
    return out


def pyarrow_from_numpy(stocks):
    """stocks: (code, name, numpy columns of the bars) per stock. The texts are
    laid out by dictionary indices, decoded by pyarrow."""
    dates, cols, lengths = [], [[] for _ in NAMES], []
    for _, _, bars in stocks:
        lengths.append(len(bars["datetime"]))
        dates.append(bars["datetime"])
        for i, (_, field) in enumerate(PARTS):
            cols[i].append(bars[field])
        for j, w in enumerate(WINDOWS):
            cols[len(PARTS) + j].append(moving_mean(bars["close"], w))
    index = pa.array(np.repeat(np.arange(len(stocks), dtype=np.int32), lengths))

    def texts(k):
        words = pa.array([s[k] for s in stocks], type=pa.utf8())
        return pa.DictionaryArray.from_arrays(index, words).dictionary_decode()

    arrays = [texts(0), texts(1), pa.array(np.concatenate(dates), type=pa.timestamp("ns"))]
    arrays += [pa.array(np.concatenate(c)) for c in cols]
    return pa.Table.from_arrays(arrays, names=["market_code", "stock_name", "datetime"] + NAMES)


def pandas_from_record_lists(stocks, query):
    frames = []
    for s in stocks:
        bars = pandas_from_record_list(s.getKRecordList(query))
        f = pd.DataFrame({"market_code": s.market_code(), "stock_name": s.name(),
                          "datetime": bars["datetime"]})
        for p, field in PARTS:
            f[p] = bars[field]
        for j, w in enumerate(WINDOWS):
            f[f"MA{j}"] = bars["close"].rolling(w).mean()
        frames.append(f)
    out = pd.concat(frames, ignore_index=True)
    out.columns = ["market_code", "stock_name", "datetime"] + NAMES
    return out


def sorted_frame(frame):
    return frame.sort_values(["market_code", "datetime"], kind="stable").reset_index(drop=True)


def main():
    stocks_n = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    days = int(sys.argv[2]) if len(sys.argv) > 2 else 2500

    out = subprocess.run([str(BUILD / "bin" / "bench_inds_view"), str(stocks_n), str(days)],
                         capture_output=True, text=True, check=True).stdout.split()
    fig = dict(zip(out[0::2], out[1::2]))
    t_one, t_many, workers = float(fig["one_ms"]), float(fig["many_ms"]), int(fig["workers"])
    cpu_one, cpu_many = float(fig["one_cpu_ms"]), float(fig["many_cpu_ms"])

    qv.testing.initPool(0)
    fx = qv.testing.MarketFixture.build(
        qv.testing.MarketSpec(stocks=stocks_n, firstDay=qv.Datetime(2000, 1, 3), days=days))
    stocks = list(fx.stocks())
    query = qv.KQueryByIndex(0)
    inds = indicators()
    # Every stock's bars as numpy columns, for the pyarrow peer.
    bars = []
    for s in stocks:
        t = gl.kdata_to_pa(s.getKData(query))
        cols = {f: t.column(f).to_numpy() for _, f in PARTS}
        cols["datetime"] = t.column("datetime").cast(pa.int64()).to_numpy()
        bars.append((s.market_code(), s.name(), cols))

    t_gl_pa, table = best(lambda: gl.get_inds_view_pyarrow(stocks, inds, query))
    t_np_pa, peer = best(lambda: pyarrow_from_numpy(bars))
    t_gl_pd, frame = best(lambda: gl.get_inds_view(stocks, inds, query))
    t_list_pd, peer_frame = best(lambda: pandas_from_record_lists(stocks, query), runs=1)
    assert table.num_rows == stocks_n * days
    got = sorted_frame(table.to_pandas())
    pd.testing.assert_frame_equal(got, sorted_frame(peer.to_pandas()), check_exact=False, rtol=1e-9)
    pd.testing.assert_frame_equal(sorted_frame(frame), sorted_frame(peer_frame), check_exact=False,
                                  rtol=1e-9)

    print(f"{len(inds)} indicators x {stocks_n} stocks x {days} days, {workers} hardware threads")
    print(f"  view, 1 worker          {t_one:9.1f} ms")
    print(f"  view, {workers} workers        {t_many:9.1f} ms   speed-up {t_one / t_many:.2f}x "
          f"= {t_one / t_many / workers:.2f} x workers")
    print(f"  CPU time of the runs    {cpu_one:9.1f} ms on 1 worker, {cpu_many:.1f} ms on {workers}"
          f" (load average {os.getloadavg()[0]:.1f} over {os.cpu_count()} cores)")
    print(f"  gridlens -> pyarrow     {t_gl_pa * 1e3:9.1f} ms")
    print(f"  pyarrow from numpy      {t_np_pa * 1e3:9.1f} ms   view / pyarrow from numpy = "
          f"{t_many / 1e3 / t_np_pa:.2f}x, gridlens / pyarrow = {t_gl_pa / t_np_pa:.2f}x")
    print(f"  gridlens -> pandas      {t_gl_pd * 1e3:9.1f} ms")
    print(f"  record list -> pandas   {t_list_pd * 1e3:9.1f} ms   speed-up of gridlens = "
          f"{t_list_pd / t_gl_pd:.1f}x")
    qv.testing.releasePool()


if __name__ == "__main__":
    main()
