"""AGG_MEAN of the minute close into day bars in curvepack against pandas'
groupby on the same numpy arrays, in one run; prints the times and ratios and
checks that the two agree.

Five years of one-minute bars (09:31 .. 11:30 and 13:01 .. 15:00 on every
weekday, about 290,000 bars and 1,200 days) of a seeded random walk. pandas
starts from the stamp and close arrays: the day keys (stamp minus stamp mod
one day) and the groupby are timed together. The host side is timed for one
stock, then for --stocks stocks (the same bars each) one after another on one
thread and as one task per stock on the host's pool, against pandas grouping
every stock in turn.

    bench_curvepack.py [--build-dir build] [--years 5] [--stocks 100] [--rounds 5]
                       [--repeat 5]

Each round times pandas and then the host, --repeat calls each, and keeps the
best call; rounds interleave the two so that a busy machine weighs on both
alike. The best and the median round are printed.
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
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "curvepack_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target curvepack_bench)")

    stamps, closes = minute_bars(args.years, np.random.default_rng(20240305))

    def run_pandas():
        best = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            result = pd.Series(closes).groupby(stamps - stamps % DAY_US).mean()
            best = min(best, time.perf_counter() - t0)
        t0 = time.perf_counter()
        for _ in range(args.stocks):
            pd.Series(closes).groupby(stamps - stamps % DAY_US).mean()
        return best, time.perf_counter() - t0, result.to_numpy()

    def run_host(src, dst):
        out = subprocess.run(
            [str(bench), "--input", str(src), "--output", str(dst), "--stocks", str(args.stocks),
             "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True).stdout.split()
        value = lambda key: float(out[out.index(key) + 1])
        return {key: value(key) for key in ("bars", "days", "one", "cpu", "serial", "pooled",
                                            "pooled_cpu", "workers")}

    theirs_one, theirs_all, ours = [], [], []
    with tempfile.TemporaryDirectory(prefix="bench_curvepack_") as tmp:
        src, dst = pathlib.Path(tmp) / "minutes.bin", pathlib.Path(tmp) / "means.f64"
        records = np.empty(stamps.size, dtype=[("t", "<i8"), ("c", "<f8")])
        records["t"], records["c"] = stamps, closes
        src.write_bytes(records.tobytes())
        for _ in range(args.rounds):
            one, many, expected = run_pandas()
            theirs_one.append(one)
            theirs_all.append(many)
            ours.append(run_host(src, dst))
        got = np.fromfile(dst, dtype="<f8")

    assert got.shape == expected.shape, (got.shape, expected.shape)
    rel = np.abs(got - expected) / np.abs(expected)
    assert rel.max() < 1e-12, f"largest relative difference {rel.max():.3g}"

    runs = lambda key: [r[key] for r in ours]
    workers = int(ours[0]["workers"])
    print(f"AGG_MEAN of the minute close into day bars: {int(ours[0]['bars'])} bars, "
          f"{int(ours[0]['days'])} days; {args.stocks} stocks; {args.rounds} rounds of the best "
          f"of {args.repeat} calls, interleaved; pool of {workers} workers")
    print(f"  {'':44} {'best':>10} {'median':>10}")
    for name, values in (("quanvex AGG_MEAN(CLOSE())(kdata), one stock", runs("one")),
                         ("  its thread CPU time", runs("cpu")),
                         ("pandas groupby(day).mean(), one stock", theirs_one),
                         (f"quanvex, {args.stocks} stocks on one thread", runs("serial")),
                         (f"quanvex, {args.stocks} stocks on the pool", runs("pooled")),
                         (f"pandas, {args.stocks} stocks in turn", theirs_all)):
        print(f"  {name:44} {min(values) * 1e3:7.2f} ms {statistics.median(values) * 1e3:7.2f} ms")
    print(f"  largest relative difference {rel.max():.2e}")
    ratio = lambda a, b: (f"{min(a) / min(b):.2f}x best, "
                          f"{statistics.median(a) / statistics.median(b):.2f}x median")
    print(f"  pandas / quanvex, one stock: {ratio(theirs_one, runs('one'))} (goal >= 3x)")
    print(f"  pandas / quanvex pooled, {args.stocks} stocks: {ratio(theirs_all, runs('pooled'))}")
    print(f"  one thread / pool, {args.stocks} stocks: {ratio(runs('serial'), runs('pooled'))} "
          f"(goal >= 0.6 x {workers} = {0.6 * workers:.1f}x)")
    # How many cores the pooled runs had: CPU time over wall time. On a busy
    # machine it falls short of the workers, and so does the speed-up.
    busy = [r["pooled_cpu"] / r["pooled"] for r in ours]
    print(f"  cores busy in the pooled run: {max(busy):.1f} best, {statistics.median(busy):.1f} "
          f"median of {workers}; one thread / pool per busy core: "
          f"{statistics.median([r['serial'] / r['pooled_cpu'] for r in ours]):.2f}")


if __name__ == "__main__":
    main()
