"""The indicators view into pandas against clickhouse-driver and pandas, and
the view's hand-over beside the view's own time.

    scripts/with-clickhouse.sh env QVX_BUILD_DIR=build .venv/bin/python \\
        bench/gridlens/bench_inds_view.py [STOCKS [DAYS [ROUNDS]]] [close-ma20] [no-hand-over]

Ten indicators (CLOSE, OPEN, HIGH, LOW, VOL, AMO and MA of CLOSE over 5, 10,
20 and 60 bars), or with close-ma20 only CLOSE and MA of CLOSE over 20 bars,
over STOCKS stocks (default 500) of DAYS day bars (default 2,500), query mode
over the whole calendar. no-hand-over leaves out part 1.

1. The hand-over, on a fixture market in memory: the view alone
   (build/bin/bench_inds_view, one worker per hardware thread, best of three,
   which also times the IPC stream of its table) against get_inds_view_pyarrow
   (the view, the writing of its IPC stream and pyarrow's read, best of
   three), and pyarrow's read of such a stream: the IPC stream and that read
   are the hand-over. Then to_pandas of that table.
2. Into pandas, read included, against the driver's road, in ROUNDS (default
   5) paired rounds, alternating which side goes first; each round takes
   STOCKS stocks that neither side has read before (cold), from a private
   ClickHouse server (QVX_CH_HOST, QVX_CH_PORT):
     gridlens  get_inds_view(stocks, inds, query): every stock's bars read
               through the ledgerlink plug-in on the host's pool, the
               indicators, the table and its hand-over, to_pandas
     driver    clickhouse-driver's query_dataframe of the same bars in
               one SELECT (numpy columns), scaled as the plug-in scales them,
               the moving averages by pandas' rolling means per stock, in
               the view's columns
   The frames are checked to be the same. Printed: min and median of both
   sides and the ratio of the minimums.
"""

import gc
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc
from clickhouse_driver import Client

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kdata_to_pandas import (BUILD, DAY_K, HOST, PORT, BenchMarket, gl, machine,  # noqa
                                   median, qv)

PARTS = [("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"),
         ("VOL", "volume"), ("AMO", "amount")]
WINDOWS = [5, 10, 20, 60]
if "close-ma20" in sys.argv[1:]:
    PARTS, WINDOWS = PARTS[:1], [20]
NAMES = [p for p, _ in PARTS] + ["MA"] * len(WINDOWS)
FIRST_DAY = 946857600  # 2000-01-03 00:00:00 UTC


def indicators():
    return [getattr(qv, p)() for p, _ in PARTS] + [qv.MA(qv.CLOSE(), n) for n in WINDOWS]


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def hand_over(stocks_n, days):
    out = subprocess.run([str(BUILD / "bin" / "bench_inds_view"), str(stocks_n), str(days)],
                         capture_output=True, text=True, check=True).stdout.split()
    fig = dict(zip(out[0::2], out[1::2]))
    t_view, workers = float(fig["many_ms"]) / 1e3, int(fig["workers"])
    t_stream = float(fig["stream_ms"]) / 1e3

    qv.testing.initPool(0)
    fx = qv.testing.MarketFixture.build(
        qv.testing.MarketSpec(stocks=stocks_n, firstDay=qv.Datetime(2000, 1, 3), days=days))
    stocks, inds, query = list(fx.stocks()), indicators(), qv.KQueryByIndex(0)
    t_pa, table = best(lambda: gl.get_inds_view_pyarrow(stocks, inds, query))
    assert table.num_rows == stocks_n * days
    t_pd, _ = best(lambda: table.to_pandas())
    # The Python part of the hand-over: pyarrow's read of a stream like the
    # one the module hands over (written here untimed).
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    stream = sink.getvalue()
    t_read, _ = best(lambda: pa.ipc.open_stream(pa.BufferReader(stream)).read_all())
    del table, stream
    qv.StockManager.instance().reset()
    qv.testing.releasePool()
    print(f"The hand-over: {len(inds)} indicators x {stocks_n} stocks x {days} days, fixture "
          f"market, {workers} workers, best of three")
    print(f"  view alone (bench_inds_view)       {t_view * 1e3:9.1f} ms")
    print(f"  get_inds_view_pyarrow              {t_pa * 1e3:9.1f} ms")
    print(f"  its IPC stream (ipcStream, C++)    {t_stream * 1e3:9.3f} ms   "
          f"stream / view = {t_stream / t_view:.3f} x")
    print(f"  pyarrow's read of such a stream    {t_read * 1e3:9.3f} ms")
    print(f"  hand-over (stream + read)          {(t_stream + t_read) * 1e3:9.3f} ms   "
          f"hand-over / view = {(t_stream + t_read) / t_view:.3f} x")
    print(f"  get_inds_view_pyarrow - view       {(t_pa - t_view) * 1e3:9.1f} ms   "
          f"(two processes: on a loaded machine only a rough check)")
    print(f"  to_pandas of its table             {t_pd * 1e3:9.1f} ms")
    sys.stdout.flush()


class DayMarket(BenchMarket):
    """(rounds + 1) x stocks stocks of `days` day bars each and the index
    000001 (the calendar), filled server-side, loaded into the host."""

    def __init__(self, ch, stocks, days, groups):
        tag = f"{os.getpid()}"
        super().__init__(ch, f"qvx_bench_ibase_{tag}", f"qvx_bench_idata_{tag}", DAY_K)
        self.groups = [[f"{600000 + g * stocks + i}" for i in range(stocks)]
                       for g in range(groups)]
        codes = [c for group in self.groups for c in group]
        self.add_stocks(["000001"] + codes)
        self.fill_day_bars(len(codes), days, FIRST_DAY)
        self.load()


def driver_frame(client, codes, names):
    """The view's frame by clickhouse-driver and pandas."""
    columns = ", ".join(c for _, c in PARTS)
    raw = client.query_dataframe(
        f"select code, toUInt32(date) as t, {columns} from day_k "
        "where market='SH' and code in (" + ", ".join(f"'{c}'" for c in codes) + ") "
        "order by code, date")
    parts = {"CLOSE": lambda: raw["close"] / 1000.0, "OPEN": lambda: raw["open"] / 1000.0,
             "HIGH": lambda: raw["high"] / 1000.0, "LOW": lambda: raw["low"] / 1000.0,
             "VOL": lambda: raw["volume"] / 1000.0, "AMO": lambda: raw["amount"] / 10000.0}
    frame = pd.DataFrame({
        "market_code": "SH" + raw["code"],
        "stock_name": raw["code"].map(names),
        "datetime": pd.to_datetime(raw["t"].to_numpy(np.int64), unit="s").astype("datetime64[ns]"),
        **{p: parts[p]() for p, _ in PARTS}})
    closes = frame["CLOSE"].groupby(raw["code"].to_numpy(), sort=False)
    for j, w in enumerate(WINDOWS):
        frame[f"MA{j}"] = closes.rolling(w).mean().reset_index(level=0, drop=True)
    frame.columns = ["market_code", "stock_name", "datetime"] + NAMES
    return frame


def sorted_frame(frame):
    return frame.sort_values(["market_code", "datetime"], kind="stable").reset_index(drop=True)


def into_pandas(stocks_n, days, rounds):
    ch = Client(host=HOST, port=int(PORT), send_receive_timeout=600)
    market = DayMarket(ch, stocks_n, days, rounds + 1)
    client = Client(host=HOST, port=int(PORT), database=market.data,
                    settings={"use_numpy": True})
    sm = qv.StockManager.instance()
    inds, query = indicators(), qv.KQueryByIndex(0)
    qv.testing.initPool(0)
    ours, theirs = [], []
    try:
        for r, codes in enumerate(market.groups):
            stocks = [sm[f"SH{c}"] for c in codes]
            names = {c: f"Stock {c}" for c in codes}

            def gridlens_side():
                gc.collect()
                t = time.perf_counter()
                frame = gl.get_inds_view(stocks, inds, query)
                return time.perf_counter() - t, frame

            def driver_side():
                gc.collect()
                t = time.perf_counter()
                frame = driver_frame(client, codes, names)
                return time.perf_counter() - t, frame

            order = (gridlens_side, driver_side) if r % 2 == 0 else (driver_side, gridlens_side)
            frames = {}
            for side in order:
                seconds, frames[side] = side()
                if r > 0:  # round 0 warms both up and is not kept
                    (ours if side is gridlens_side else theirs).append(seconds)
            if r == 0:
                got, want = sorted_frame(frames[gridlens_side]), sorted_frame(frames[driver_side])
                assert len(got) == stocks_n * days
                pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-9)
            del frames
    finally:
        qv.testing.releasePool()
        market.drop()
    print(f"Into pandas, read included: {len(inds)} indicators x {stocks_n} stocks x {days} "
          f"days, cold ({len(ours)} paired rounds, new stocks each)")
    print(f"  {'':44s} {'min ms':>9s} {'median ms':>10s}")
    print(f"  {'gridlens get_inds_view':44s} {min(ours) * 1e3:9.2f} {median(ours) * 1e3:10.2f}")
    print(f"  {'clickhouse-driver query_dataframe + pandas':44s} {min(theirs) * 1e3:9.2f} "
          f"{median(theirs) * 1e3:10.2f}")
    print(f"  ratio of minimums, gridlens / clickhouse-driver: {min(ours) / min(theirs):.2f} x")
    sys.stdout.flush()


def main():
    if not (HOST and PORT):
        sys.exit("QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")
    args = [int(a) for a in sys.argv[1:] if a not in ("close-ma20", "no-hand-over")]
    stocks_n = args[0] if len(args) > 0 else 500
    days = args[1] if len(args) > 1 else 2500
    rounds = max(5, args[2]) if len(args) > 2 else 5
    print(f"machine: {machine()}")
    if "no-hand-over" not in sys.argv[1:]:
        hand_over(stocks_n, days)
    into_pandas(stocks_n, days, rounds)
    print(f"machine: {machine()}")


if __name__ == "__main__":
    main()
