"""The first K data -> pandas call of a fresh process, against the first
query_dataframe of a fresh clickhouse-driver process.

    taskset -c 0-3 scripts/with-clickhouse.sh env QVX_BUILD_DIR=build \\
        .venv/bin/python bench/gridlens/bench_first_call.py [ROWS] [ROUNDS]

(default: 1,000,000 one-minute rows, 7 paired rounds). Run it under taskset
as above so that the server and both sides share the same cores. A
throw-away market in the private server (QVX_CH_HOST, QVX_CH_PORT) holds
ROUNDS + 1 stocks of ROWS one-minute bars. Each round starts one fresh
Python process per side, in alternating order, on a stock that no process
has read before; round 0 warms the server's caches and is not kept. What
each process does before its clock starts is its start-up and is not
counted:

  gridlens  start-up: imports quanvex, gridlens and pandas, the host's
            start-up (StockManager.init through ledgerlink); timed: its first
            gl.kdata_to_pa(stock.getKData(query)).to_pandas()
  driver    start-up: imports clickhouse_driver, numpy and pandas, connects
            (one "select 1"); timed: its first query_dataframe of the SELECT
            that the plug-in sends for those rows (numpy columns)

The frames of round 0 are checked to hold the same values. Printed: min and
median of each side, the ratio of the minimums, the parts of our fastest
first call, the cores and the machine's load.
"""

import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kdata_to_pandas import (BUILD, HOST, PORT, ROOT, SQL, Market, machine,  # noqa: E402
                                   median)
from clickhouse_driver import Client  # noqa: E402

OURS = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import pandas  # noqa: F401  (a pandas user's)
suffix = f"{sys.version_info.major}{sys.version_info.minor}"
qv = __import__(f"quanvex{suffix}")
gl = __import__(f"gridlens{suffix}")
host, port, base, data, code, check = sys.argv[2:8]
sm = qv.StockManager.instance()
settings = {"type": "ledgerlink", "host": host, "port": port}
sm.init({**settings, "db": base}, None, {**settings, "db": data})
assert sm.dataReady()
stock = sm[f"SH{code}"]
query = qv.KQueryByDate(qv.Datetime(1960, 1, 1), qv.Datetime(), "MIN")
t0 = time.perf_counter()
kdata = stock.getKData(query)
t1 = time.perf_counter()
table = gl.kdata_to_pa(kdata)
t2 = time.perf_counter()
del kdata
frame = table.to_pandas()
t3 = time.perf_counter()
if check == "1":
    frame.to_pickle(sys.argv[8])
print(json.dumps({"seconds": t3 - t0, "parts": [t1 - t0, t2 - t1, t3 - t2], "rows": len(frame)}))
"""

PEER = r"""
import json, sys, time
import numpy  # noqa: F401
import pandas  # noqa: F401
from clickhouse_driver import Client
host, port, data, sql, check = sys.argv[1:6]
client = Client(host=host, port=int(port), database=data, settings={"use_numpy": True})
client.execute("select 1")
t0 = time.perf_counter()
frame = client.query_dataframe(sql)
t1 = time.perf_counter()
if check == "1":
    frame.to_pickle(sys.argv[6])
print(json.dumps({"seconds": t1 - t0, "rows": len(frame)}))
"""


def run(args):
    out = subprocess.run([sys.executable, "-c", *args], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if not (HOST and PORT):
        sys.exit("QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")
    args = [int(a) for a in sys.argv[1:]]
    rows = args[0] if len(args) > 0 else 1_000_000
    rounds = max(3, args[1]) if len(args) > 1 else 7
    print(f"machine: {machine()}; every process and the server on cores "
          f"{','.join(map(str, sorted(os.sched_getaffinity(0))))}")
    ch = Client(host=HOST, port=int(PORT), send_receive_timeout=600)
    market = Market(ch, rows, rounds + 1)
    ours, parts, theirs = [], [], []
    tmp = pathlib.Path(f"/tmp/bench_first_call.{os.getpid()}")
    tmp.mkdir(exist_ok=True)
    try:
        for r, code in enumerate(market.codes):
            check = "1" if r == 0 else "0"
            ours_pickle, peer_pickle = tmp / "ours.pkl", tmp / "peer.pkl"

            def ours_side():
                return run([OURS, str(BUILD / "python"), HOST, PORT, market.base, market.data,
                            code, check, str(ours_pickle)])

            def peer_side():
                return run([PEER, HOST, PORT, market.data, SQL.format(code=code), check,
                            str(peer_pickle)])

            order = (ours_side, peer_side) if r % 2 == 0 else (peer_side, ours_side)
            for side in order:
                got = side()
                assert got["rows"] == rows, got
                if r == 0:
                    continue
                if side is ours_side:
                    ours.append(got["seconds"])
                    parts.append(got["parts"])
                else:
                    theirs.append(got["seconds"])
            if r == 0:
                import numpy as np
                import pandas as pd
                frame, raw = pd.read_pickle(ours_pickle), pd.read_pickle(peer_pickle)
                scales = [1000.0, 1000.0, 1000.0, 1000.0, 10000.0, 1000.0]
                assert (frame.iloc[:, 0].to_numpy().astype("datetime64[s]").astype(np.int64)
                        == raw.iloc[:, 0].to_numpy(np.int64)).all()
                for i, scale in enumerate(scales, start=1):
                    assert (frame.iloc[:, i].to_numpy() == raw.iloc[:, i].to_numpy() / scale).all()
    finally:
        for f in tmp.glob("*"):
            f.unlink()
        tmp.rmdir()
        market.drop()
    print(f"The first K data -> pandas call of a fresh process, {rows} one-minute rows of one "
          f"stock ({len(ours)} paired rounds, a new stock and new processes each)")
    print(f"  {'':52s} {'min s':>8s} {'median s':>9s}")
    print(f"  {'gridlens kdata_to_pa(getKData).to_pandas(), first':52s} {min(ours):8.4f} "
          f"{median(ours):9.4f}")
    print(f"  {'clickhouse-driver query_dataframe, first':52s} {min(theirs):8.4f} "
          f"{median(theirs):9.4f}")
    best = min(range(len(ours)), key=lambda i: ours[i])
    print(f"  gridlens parts of its fastest round: getKData {parts[best][0]:.3f} s, kdata_to_pa "
          f"{parts[best][1]:.3f} s, to_pandas {parts[best][2]:.3f} s")
    print(f"  ratio of minimums, gridlens / clickhouse-driver: {min(ours) / min(theirs):.2f} x")
    print(f"machine: {machine()}")


if __name__ == "__main__":
    main()
