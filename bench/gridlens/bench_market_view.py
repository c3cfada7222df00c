"""The market view into pandas against clickhouse-driver and pandas computing
the same 17 columns from the same tables.

    scripts/with-clickhouse.sh env QVX_BUILD_DIR=build .venv/bin/python \\
        bench/gridlens/bench_market_view.py [STOCKS [DAYS [ROUNDS]]]

A throw-away market in a private ClickHouse server (QVX_CH_HOST,
QVX_CH_PORT): the index 000001 and STOCKS stocks (default 300) of DAYS day
bars (default 250), three weight rows and four finance reports per stock,
loaded into the host by its start-up (StockManager.init through the
ledgerlink plug-in). ROUNDS (default 7) paired rounds, alternating which side
goes first, of the view of the market's last trading day:

  gridlens  get_market_view(stocks): the index's last two days, every stock's
            bars of those days, the finance reports (the host reads them on
            the first call and keeps them; round 0 is that call and is not
            kept), HSL, ZONGGUBEN, LIUTONGPAN, CLOSE / FINANCE(0) dynamic and
            CLOSE / FINANCE(3), the table, its hand-over and to_pandas
  driver    clickhouse-driver (numpy columns) reads the index's last two
            days, the bars of those days of the stocks, their weights up to
            the day and their finance reports, and pandas works out the same
            17 columns; two of them run:
    keeping     reads the weights and finance reports on its first call and
                keeps them, as the host does (the peer to compare with)
    rereading   reads them on every call

Every round runs the three sides once, in an order that rotates from round
to round. The frames are checked to be the same (round 0). Printed: min and
median of each side, the ratios of the minimums, and how many statements
each side sent per call and on its first call (the server's SelectQuery
count). Run it under taskset (taskset -c 0-3 scripts/with-clickhouse.sh ...)
so that the server and both sides share the same cores; the machine is
shared: the figures are noisy, compare the minimums.
"""

import gc
import os
import pathlib
import sys
import time

import numpy as np
import pandas as pd
from clickhouse_driver import Client

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kdata_to_pandas import (DAY_K, HOST, PORT, BenchMarket, gl, machine, median,  # noqa
                                   qv, select_count)

FIRST_DAY = 1640995200  # 2022-01-01 00:00:00 UTC
COLUMNS = ["market_code", "stock_name", "date", "open", "high", "low", "close", "amount",
           "volume", "yesterday_close", "turnover", "amplitude", "price_change",
           "total_market_cap", "circulating_market_cap", "pe", "pb"]


def ymd(seconds):
    d = pd.Timestamp(seconds, unit="s")
    return d.year * 10000 + d.month * 100 + d.day


class FigureMarket(BenchMarket):
    """The index and `stocks` stocks of `days` day bars, with weights and
    finance reports; some stocks lack the last bar or the one before."""

    def __init__(self, ch, stocks, days):
        tag = f"{os.getpid()}"
        super().__init__(ch, f"qvx_bench_mbase_{tag}", f"qvx_bench_mdata_{tag}", DAY_K)
        self.codes = [f"{600000 + i}" for i in range(stocks)]
        codes = ["000001"] + self.codes
        self.add_stocks(codes)
        # Stock s is row number // days, bar d its remainder; every 17th stock
        # has no last bar, every 13th none the day before it.
        n = len(codes)
        ch.execute(
            f"INSERT INTO {self.data}.day_k SELECT 'SH', "
            f"if(intDiv(number, {days}) = 0, '000001', toString(600000 + intDiv(number, {days}) - 1)) AS c, "
            f"toDateTime({FIRST_DAY} + (number % {days}) * 86400), "
            f"toUInt32(10000 + (number * 7919) % 3001) AS o, o + 50 + number % 7, o - 40, "
            f"o + (number * 31) % 61 - 30, number * 1234 + 99, number * 100 + 7 "
            f"FROM numbers({n * days}) WHERE NOT ("
            f"(intDiv(number, {days}) % 17 = 5 AND number % {days} = {days - 1}) OR "
            f"(intDiv(number, {days}) % 13 = 7 AND number % {days} = {days - 2}))")
        ch.execute(f"OPTIMIZE TABLE {self.data}.day_k FINAL")
        last = FIRST_DAY + (days - 1) * 86400
        weights, reports = [], []
        for i, c in enumerate(self.codes):
            total, free = 1.0e8 + i * 12345.0, 6.0e7 + i * 777.0
            weights += [("SH", c, 20100101, 0.0, 0.0, 0.0, 0.0, 0.0, total, free, 0.0),
                        ("SH", c, ymd(last - 40 * 86400), 1.0, 0.0, 0.0, 0.5, 0.0, 0.0,
                         free * 1.25, 0.0),
                        # Dated after the day: not counted.
                        ("SH", c, ymd(last + 86400 * 3), 0.0, 0.0, 0.0, 0.0, 0.0, total * 2,
                         free * 2, 0.0)]
            for k, (filed, report) in enumerate(((-300, -360), (-200, -270), (-100, -180),
                                                 (30, -90))):
                values = np.array([0.1 + i * 0.001 + k * 0.01, 1.0, 2.0, 3.0 + i * 0.01 + k],
                                  dtype="<f4").tobytes()
                reports.append((b"SH", c.encode(), ymd(last + filed * 86400),
                                ymd(last + report * 86400), values))
        ch.execute(f"INSERT INTO {self.base}.stkweight VALUES", weights)
        ch.execute(f"INSERT INTO {self.base}.historyfinance VALUES", reports,
                   settings={"strings_as_bytes": True})
        self.load()


def round_ex(x, digits):
    """The host's roundEx: halves away from zero."""
    scale = 10.0 ** digits
    y = x * scale
    return np.where(np.isfinite(y), np.sign(y) * np.floor(np.abs(y) + 0.5), y) / scale


def last_nonzero_at(frame, column, day):
    """Per code, the last non-zero value of the column dated at or before the
    day (NaN when none)."""
    kept = frame[(frame["date"] <= day) & (frame[column] != 0)]
    return kept.groupby("code", sort=False)[column].last()


class Kept:
    """What the host keeps between calls, kept by the peer as well: the
    weights and finance reports of the stocks, read on the first call (with
    the day of that call as their bound; the market's last day does not
    move between the rounds)."""

    def __init__(self, client, base, in_codes, day1):
        self.weights = client.query_dataframe(
            f"select code, date, totalCount, freeCount from {base}.stkweight "
            f"where market='SH' and code in {in_codes} and date <= {day1} order by code, date")
        self.reports = client.query_dataframe(
            f"select code, file_date, report_date, hex(values) as v from {base}.historyfinance "
            f"where market='SH' and code in {in_codes} and file_date <= {day1} "
            "order by code, file_date, report_date")
        self.day1 = day1


def driver_frame(client, base, codes, names, kept=None):
    """The market view of the last trading day by clickhouse-driver and pandas.
    With `kept` (a dict) the weights and finance reports are read on the
    first call only and kept there, as the host keeps them; without it every
    call reads them."""
    days = client.query_dataframe(
        "select toUInt32(date) as t from day_k where market='SH' and code='000001' "
        "order by date desc limit 2")["t"].to_numpy(np.int64)
    d1, d0 = int(days[0]), int(days[1])
    in_codes = "(" + ", ".join(f"'{c}'" for c in codes) + ")"
    bars = client.query_dataframe(
        "select code, toUInt32(date) as t, open, high, low, close, amount, volume from day_k "
        f"where market='SH' and code in {in_codes} and date >= {d0} and date < {d1 + 86400} "
        "order by code, date")
    day1, day0 = ymd(d1), ymd(d0)
    if kept is None:
        figures = Kept(client, base, in_codes, day1)
    else:
        if "figures" not in kept:
            kept["figures"] = Kept(client, base, in_codes, day1)
        figures = kept["figures"]
        assert figures.day1 == day1, "the kept figures are of another day"
    weights, reports = figures.weights, figures.reports

    t = bars["t"].to_numpy(np.int64)
    today = bars[t == d1].set_index("code")
    before = bars[t == d0].set_index("code")["close"] / 1000.0
    close = today["close"] / 1000.0
    open_ = today["open"] / 1000.0
    high, low = today["high"] / 1000.0, today["low"] / 1000.0
    volume = today["volume"] / 1000.0
    yesterday = before.reindex(today.index)

    total = last_nonzero_at(weights, "totalCount", day1).reindex(today.index)
    free = last_nonzero_at(weights, "freeCount", day1).reindex(today.index)

    last = reports.groupby("code", sort=False).last().reindex(today.index)
    blobs = bytes.fromhex("".join(last["v"].fillna("00" * 16)))
    values = np.frombuffer(blobs, dtype="<f4").reshape(-1, 4).astype(float)
    have = last["file_date"].notna().to_numpy()
    month = (last["report_date"].fillna(1).astype(np.int64) // 100 % 100).to_numpy()
    eps = np.where(have, values[:, 0] * 12.0 / month, np.nan)
    bps = np.where(have, values[:, 3], np.nan)

    with np.errstate(divide="ignore", invalid="ignore"):
        frame = pd.DataFrame({
            "market_code": "SH" + today.index.to_series(),
            "stock_name": today.index.map(names),
            "date": pd.to_datetime(today["t"].to_numpy(np.int64), unit="s").astype(
                "datetime64[ns]"),
            "open": open_, "high": high, "low": low, "close": close,
            "amount": today["amount"] / 10000.0, "volume": volume,
            "yesterday_close": yesterday,
            "turnover": np.where(free > 0, volume / free, np.nan) * 100.0,
            "amplitude": np.where(open_ != 0, (high - low) / open_ * 100.0, np.nan),
            "price_change": np.where(yesterday != 0,
                                     round_ex((close - yesterday) / yesterday * 100.0, 2),
                                     np.nan),
            "total_market_cap": total * close,
            "circulating_market_cap": free * close,
            "pe": close / eps, "pb": close / bps,
        })
    return frame.reset_index(drop=True)


def sorted_frame(frame):
    return frame.sort_values("market_code", kind="stable").reset_index(drop=True)


def main():
    if not (HOST and PORT):
        sys.exit("QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")
    args = [int(a) for a in sys.argv[1:]]
    stocks_n = args[0] if len(args) > 0 else 300
    days = args[1] if len(args) > 1 else 250
    rounds = max(3, args[2]) if len(args) > 2 else 7
    print(f"machine: {machine()}; this process and the server on cores "
          f"{','.join(map(str, sorted(os.sched_getaffinity(0))))}")
    ch = Client(host=HOST, port=int(PORT), send_receive_timeout=600)
    market = FigureMarket(ch, stocks_n, days)
    client = Client(host=HOST, port=int(PORT), database=market.data,
                    settings={"use_numpy": True})
    sm = qv.StockManager.instance()
    stocks = [sm[f"SH{c}"] for c in market.codes]
    names = {c: f"Stock {c}" for c in market.codes}
    sides = ["gridlens", "driver keeping", "driver rereading"]
    labels = {"gridlens": "gridlens get_market_view",
              "driver keeping": "clickhouse-driver + pandas, keeping figures",
              "driver rereading": "clickhouse-driver + pandas, rereading figures"}
    kept = {}
    calls = {
        "gridlens": lambda: gl.get_market_view(stocks),
        "driver keeping": lambda: driver_frame(client, market.base, market.codes, names, kept),
        "driver rereading": lambda: driver_frame(client, market.base, market.codes, names),
    }
    times = {side: [] for side in sides}
    statements = {}
    try:
        for r in range(rounds + 1):
            shift = r % len(sides)
            frames = {}
            for side in sides[shift:] + sides[:shift]:
                before = select_count(ch)
                gc.collect()
                t = time.perf_counter()
                frames[side] = calls[side]()
                seconds = time.perf_counter() - t
                statements.setdefault((side, r == 0), select_count(ch) - before - 1)
                # Round 0 is the first call: the host and the keeping peer
                # read the weights and finance reports then.
                if r > 0:
                    times[side].append(seconds)
            if r == 0:
                got = sorted_frame(frames["gridlens"])
                assert list(got.columns) == COLUMNS, list(got.columns)
                assert 0 < len(got) < stocks_n, len(got)
                for peer in sides[1:]:
                    want = sorted_frame(frames[peer])
                    pd.testing.assert_frame_equal(got, want[COLUMNS], check_exact=False,
                                                  rtol=1e-9, check_dtype=False)
                rows = len(got)
            del frames
    finally:
        market.drop()
    print(f"Market view into pandas of {stocks_n} stocks ({rows} with a bar on the day) of "
          f"{days} day bars, 17 columns ({rounds} rounds after the first call, the sides in "
          f"rotating order)")
    print(f"  {'':46s} {'min ms':>8s} {'median ms':>10s} {'statements':>11s} {'first call':>11s}")
    for side in sides:
        print(f"  {labels[side]:46s} {min(times[side]) * 1e3:8.1f} "
              f"{median(times[side]) * 1e3:10.1f} {statements[(side, False)]:11d} "
              f"{statements[(side, True)]:11d}")
    best = {side: min(v) for side, v in times.items()}
    print(f"  ratio of minimums, gridlens / driver keeping the figures:   "
          f"{best['gridlens'] / best['driver keeping']:.2f} x")
    print(f"  ratio of minimums, gridlens / driver rereading the figures: "
          f"{best['gridlens'] / best['driver rereading']:.2f} x")
    print(f"machine: {machine()}")


if __name__ == "__main__":
    main()
