"""One stock's day bars into pandas, and with MA(20), against the lean road a
user of one stock writes: one clickhouse-driver SELECT into pandas.

    taskset -c 0-3 scripts/with-clickhouse.sh env QVX_BUILD_DIR=build \\
        .venv/bin/python bench/gridlens/bench_one_stock.py [DAYS [ROUNDS]]

(default: 2,500 day bars, 120 paired rounds). Run it under taskset as above
so that the server, our side and the peer share the same cores. A
throw-away market in the private server (QVX_CH_HOST, QVX_CH_PORT) holds the
index 000001 and ROUNDS + 1 stocks of DAYS day bars, loaded into the host by
its start-up. Each round takes a stock that neither side has read before and
runs every road once on it, in an order that rotates from round to round;
round 0 warms everything up (imports, connections) and is not kept.

K data into pandas:
  gridlens          gl.kdata_to_pa(stock.getKData(KQueryByIndex(0))).to_pandas()
  driver frame      clickhouse-driver's query_dataframe of the stock's bars in
                    one SELECT (numpy columns), scaled as the host scales them
                    into the same frame (datetime, open .. volume)
  driver select     the same query_dataframe alone, unscaled integer columns
With MA(20):
  gridlens          gl.get_inds_view([stock], [CLOSE(), MA(CLOSE(), 20)], query)
  driver            query_dataframe of the stock's dates and closes in one
                    SELECT, the closes scaled, Series.rolling(20).mean(), in
                    the view's columns

The frames of each pair are checked equal (round 0, exactly for the K data,
to 1e-12 for the moving average, whose sums the two add in another order).
Printed: min and median of every road, the ratios of the minimums, the
statements each road sent per call (the server's SelectQuery count), the
cores this process may use and the machine's load before and after.
"""

import gc
import os
import sys
import time
import pathlib

import numpy as np
import pandas as pd
from clickhouse_driver import Client

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kdata_to_pandas import (DAY_K, HOST, PORT, BenchMarket, gl, machine, median,  # noqa
                                   qv, select_count)

FIRST_DAY = 946857600  # 2000-01-03 00:00:00 UTC
BARS_SQL = ("select toUInt32(date) as date, open, high, low, close, amount, volume from day_k "
            "where market='SH' and code='{code}' order by date")
CLOSE_SQL = ("select toUInt32(date) as date, close from day_k where market='SH' and "
             "code='{code}' order by date")


class OneStockMarket(BenchMarket):
    """The index 000001 (the calendar) and `stocks` stocks of `days` day bars
    each, filled server-side, loaded into the host."""

    def __init__(self, ch, stocks, days):
        tag = f"{os.getpid()}"
        super().__init__(ch, f"qvx_bench_obase_{tag}", f"qvx_bench_odata_{tag}", DAY_K)
        self.codes = [f"{600000 + i}" for i in range(stocks)]
        self.add_stocks(["000001"] + self.codes)
        self.fill_day_bars(stocks, days, FIRST_DAY)
        self.load()


def seconds_to_datetime(column):
    return pd.to_datetime(column.to_numpy(np.int64), unit="s").astype("datetime64[ns]")


def driver_select(client, code):
    return client.query_dataframe(BARS_SQL.format(code=code))


def driver_frame(client, code):
    raw = client.query_dataframe(BARS_SQL.format(code=code))
    return pd.DataFrame({
        "datetime": seconds_to_datetime(raw["date"]),
        "open": raw["open"] / 1000.0, "high": raw["high"] / 1000.0, "low": raw["low"] / 1000.0,
        "close": raw["close"] / 1000.0, "amount": raw["amount"] / 10000.0,
        "volume": raw["volume"] / 1000.0})


def driver_ma(client, code, name):
    raw = client.query_dataframe(CLOSE_SQL.format(code=code))
    close = raw["close"] / 1000.0
    return pd.DataFrame({
        "market_code": "SH" + code, "stock_name": name,
        "datetime": seconds_to_datetime(raw["date"]),
        "CLOSE": close, "MA": close.rolling(20).mean()})


def gridlens_frame(stock, query):
    return gl.kdata_to_pa(stock.getKData(query)).to_pandas()


def gridlens_ma(stock, inds, query):
    return gl.get_inds_view([stock], inds, query)


def main():
    if not (HOST and PORT):
        sys.exit("QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")
    args = [int(a) for a in sys.argv[1:]]
    days = args[0] if len(args) > 0 else 2500
    rounds = max(3, args[1]) if len(args) > 1 else 120
    cores = sorted(os.sched_getaffinity(0))
    print(f"machine: {machine()}; this process and the server on cores "
          f"{','.join(map(str, cores))}")
    ch = Client(host=HOST, port=int(PORT), send_receive_timeout=600)
    market = OneStockMarket(ch, rounds + 1, days)
    client = Client(host=HOST, port=int(PORT), database=market.data,
                    settings={"use_numpy": True})
    sm = qv.StockManager.instance()
    query = qv.KQueryByIndex(0)
    inds = [qv.CLOSE(), qv.MA(qv.CLOSE(), 20)]
    qv.testing.initPool(0)
    roads = ["gridlens K data", "driver frame", "driver select", "gridlens MA(20)", "driver MA(20)"]
    times = {name: [] for name in roads}
    statements = {}
    try:
        for r, code in enumerate(market.codes):
            stock = sm[f"SH{code}"]
            name = f"Stock {code}"
            calls = {
                "gridlens K data": lambda: gridlens_frame(stock, query),
                "driver frame": lambda: driver_frame(client, code),
                "driver select": lambda: driver_select(client, code),
                "gridlens MA(20)": lambda: gridlens_ma(stock, inds, query),
                "driver MA(20)": lambda: driver_ma(client, code, name),
            }
            shift = r % len(roads)
            frames = {}
            for road in roads[shift:] + roads[:shift]:
                gc.collect()
                before = select_count(ch) if r == 0 else 0
                t = time.perf_counter()
                frames[road] = calls[road]()
                seconds = time.perf_counter() - t
                if r == 0:
                    statements[road] = select_count(ch) - before - 1
                else:
                    times[road].append(seconds)
            if r == 0:
                assert len(frames["gridlens K data"]) == days
                pd.testing.assert_frame_equal(frames["gridlens K data"], frames["driver frame"],
                                              check_exact=True)
                pd.testing.assert_frame_equal(frames["gridlens MA(20)"], frames["driver MA(20)"],
                                              check_exact=False, rtol=1e-12)
            del frames
    finally:
        qv.testing.releasePool()
        market.drop()
    kept = len(times[roads[0]])
    print(f"One stock's {days} day bars into pandas, read included, cold ({kept} rounds, a new "
          f"stock each, the roads in rotating order)")
    print(f"  {'':58s} {'min ms':>8s} {'median ms':>10s} {'statements':>11s}")
    labels = {
        "gridlens K data": "gridlens kdata_to_pa(getKData).to_pandas()",
        "driver frame": "clickhouse-driver query_dataframe, scaled (same frame)",
        "driver select": "clickhouse-driver query_dataframe alone (integers)",
        "gridlens MA(20)": "gridlens get_inds_view(CLOSE, MA(CLOSE, 20))",
        "driver MA(20)": "clickhouse-driver query_dataframe + rolling(20).mean()",
    }
    for road in roads:
        print(f"  {labels[road]:58s} {min(times[road]) * 1e3:8.3f} "
              f"{median(times[road]) * 1e3:10.3f} {statements[road]:11d}")
    best = {road: min(v) for road, v in times.items()}
    print(f"  ratio of minimums, K data, gridlens / driver frame:  "
          f"{best['gridlens K data'] / best['driver frame']:.2f} x")
    print(f"  ratio of minimums, K data, gridlens / driver select: "
          f"{best['gridlens K data'] / best['driver select']:.2f} x")
    print(f"  ratio of minimums, MA(20), gridlens / driver:        "
          f"{best['gridlens MA(20)'] / best['driver MA(20)']:.2f} x")
    print(f"machine: {machine()}")


if __name__ == "__main__":
    main()
