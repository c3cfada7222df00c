"""AGG_MEAN of the minute close into day bars in curvepack against pandas'
groupby and polars' group_by on the same bars, in one run; prints the times
and ratios and checks that the results agree.

Five years of one-minute bars (09:31 .. 11:30 and 13:01 .. 15:00 on every
weekday, about 290,000 bars and 1,200 days) of a seeded random walk, the same
for each of --stocks stocks, each stock's bars in memory of its own. Like with
like: pandas works on one thread and is set against the host on one thread
(curvepack_bench --workers 1: each call runs as one task on a pool of one
worker); polars works on its own thread pool and is set against the host's
pool (one worker per hardware thread).

- One stock: pandas groups one stock's stamps and closes (the day keys,
  stamp minus stamp mod one day, and the groupby are timed together); the
  host calculates AGG_MEAN(CLOSE()) on one stock's day bars. Every call works
  on a stock that no earlier call read.
- Every stock: pandas groups the stocks in turn, the host (one thread) works
  them in turn; polars groups one frame of all stocks' bars by stock and day,
  the host's pool works one task per stock.

    bench_curvepack.py [--build-dir build] [--years 5] [--stocks 100] [--rounds 3]
                       [--repeat 5]

Each round times every side (the best of --repeat calls for one stock, one
call for every stock); rounds interleave the sides so that a busy machine
weighs on all alike. The best and the median round are printed, and the
ratios of the bests.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import polars as pl

ROOT = pathlib.Path(__file__).resolve().parents[2]
MINUTE_US = 60 * 1_000_000
DAY_US = 24 * 60 * MINUTE_US


def minute_bars(years, rng):
    days = pd.bdate_range("2019-01-02", periods=int(years * 242))
    day_us = days.values.astype("datetime64[us]").astype(np.int64)
    minutes = np.concatenate([np.arange(9 * 60 + 31, 11 * 60 + 31),
                              np.arange(13 * 60 + 1, 15 * 60 + 1)]) * MINUTE_US
    stamps = (day_us[:, None] + minutes[None, :]).ravel()
    closes = 100.0 + np.cumsum(rng.normal(0.0, 0.05, stamps.size))
    return stamps, closes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--years", type=float, default=5)
    parser.add_argument("--stocks", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "curvepack_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target curvepack_bench)")

    stamps, closes = minute_bars(args.years, np.random.default_rng(20240305))
    # Every stock's arrays of its own, as the host's stocks have their bars.
    copies = [(stamps.copy(), closes.copy()) for _ in range(args.stocks)]
    frame = pl.DataFrame({
        "stock": np.repeat(np.arange(args.stocks, dtype=np.int32), stamps.size),
        "day": np.tile(stamps - stamps % DAY_US, args.stocks),
        "close": np.tile(closes, args.stocks),
    })

    def pandas_one(k):
        t, c = copies[k % len(copies)]
        return pd.Series(c).groupby(t - t % DAY_US).mean()

    def run_pandas():
        best = float("inf")
        for k in range(args.repeat):
            t0 = time.perf_counter()
            result = pandas_one(k)
            best = min(best, time.perf_counter() - t0)
        t0 = time.perf_counter()
        for k in range(args.stocks):
            pandas_one(k)
        return best, time.perf_counter() - t0, result.to_numpy()

    def run_polars():
        t0 = time.perf_counter()
        result = frame.group_by("stock", "day").agg(pl.col("close").mean())
        seconds = time.perf_counter() - t0
        first = result.filter(pl.col("stock") == 0).sort("day")["close"].to_numpy()
        return seconds, first, result.height

    def host(workers, src, dst):
        return subprocess.Popen(
            [str(bench), "--input", str(src), "--output", str(dst), "--stocks", str(args.stocks),
             "--repeat", str(args.repeat), "--workers", str(workers)],
            stdout=subprocess.PIPE, text=True)

    def result_of(proc):
        out, _ = proc.communicate()
        assert proc.returncode == 0
        fields = out.split()
        value = lambda key: float(fields[fields.index(key) + 1])
        return {key: value(key) for key in ("bars", "days", "one", "all", "all_cpu", "workers")}

    pandas_one_s, pandas_all_s, polars_s, single, pooled = [], [], [], [], []
    with tempfile.TemporaryDirectory(prefix="bench_curvepack_") as tmp:
        src = pathlib.Path(tmp) / "minutes.bin"
        records = np.empty(stamps.size, dtype=[("t", "<i8"), ("c", "<f8")])
        records["t"], records["c"] = stamps, closes
        src.write_bytes(records.tobytes())
        for r in range(args.rounds):
            one, many, expected = run_pandas()
            pandas_one_s.append(one)
            pandas_all_s.append(many)
            single.append(result_of(host(1, src, pathlib.Path(tmp) / "means1.f64")))
            seconds, from_polars, groups = run_polars()
            polars_s.append(seconds)
            pooled.append(result_of(host(0, src, pathlib.Path(tmp) / "means.f64")))
        got = [np.fromfile(pathlib.Path(tmp) / name, dtype="<f8")
               for name in ("means1.f64", "means.f64")]

    for values in got + [from_polars]:
        assert values.shape == expected.shape, (values.shape, expected.shape)
    rel = max(float(np.max(np.abs(v - expected) / np.abs(expected))) for v in got + [from_polars])
    assert rel < 1e-12, f"largest relative difference {rel:.3g}"
    assert groups == args.stocks * expected.size

    runs = lambda rounds, key: [r[key] for r in rounds]
    row = lambda name, v: print(f"  {name:44} {min(v) * 1e3:9.2f} ms "
                                f"{statistics.median(v) * 1e3:9.2f} ms")
    ratio = lambda name, ours, theirs: print(f"  {name:44} {min(ours) / min(theirs):9.2f}x")
    workers = int(pooled[0]["workers"])
    print(f"AGG_MEAN of the minute close into day bars: {int(single[0]['bars'])} bars, "
          f"{int(single[0]['days'])} days; {args.stocks} stocks; {args.rounds} rounds, "
          f"interleaved; host pool of {workers} workers")
    print(f"  {'':44} {'min':>12} {'median':>12}")
    print(" one thread")
    row("pandas groupby(day).mean(), one stock", pandas_one_s)
    row("quanvex AGG_MEAN(CLOSE())(kdata), one stock", runs(single, "one"))
    ratio("one stock: quanvex / pandas", runs(single, "one"), pandas_one_s)
    row(f"pandas, {args.stocks} stocks in turn", pandas_all_s)
    row(f"quanvex, {args.stocks} stocks in turn", runs(single, "all"))
    ratio(f"{args.stocks} stocks: quanvex / pandas", runs(single, "all"), pandas_all_s)
    print(f" thread pools (polars: {pl.thread_pool_size()} threads)")
    row(f"polars group_by(stock, day), {args.stocks} stocks", polars_s)
    row(f"quanvex, {args.stocks} stocks on the pool", runs(pooled, "all"))
    row("  its CPU time, all threads", runs(pooled, "all_cpu"))
    ratio(f"{args.stocks} stocks: quanvex / polars", runs(pooled, "all"), polars_s)
    ratio("pool / one thread", runs(pooled, "all"), runs(single, "all"))
    print(f"  largest relative difference {rel:.2e}")

if __name__ == "__main__":
    main()
