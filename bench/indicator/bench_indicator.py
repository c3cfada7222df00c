"""MA(20) of CLOSE over 1,000,000 bars in the host's indicator engine against
pandas' Series.rolling(20).mean() and polars' Series.rolling_mean(20) on the
same closes, in one run; prints the times and ratios, and checks that all
agree.

The closes are a seeded random walk around 1e4 (large values and a long
series are where a drifting running sum would show). pandas starts from the
numpy array (making the Series is timed with it), and so does polars. All
three work on one thread: the engine's MA is one pass, pandas' rolling mean
too, and polars works a single series on one thread. Every call of every side
works on closes of its own (a copy of the same values that no earlier call
read), so no call finds them in the cache. The engine is timed twice:
MA(20) applied to the calculated CLOSE indicator, which starts from one array
of closes as pandas and polars do (the like-with-like pairing), and the
formula MA(CLOSE(), 20) on the host's K data, which also clones the formula
and reads CLOSE out of the bars: a pass over 56 bytes of every bar (56 MB
for a million bars) that neither peer makes, bounded by the memory's speed
on one thread (the "raw" line: the closes copied out of the same bars by a
plain loop, no engine).

    bench_indicator.py [--build-dir build] [--bars 1000000] [--n 20] [--rounds 5]
                       [--repeat 5]

Each round times pandas and then the engine, --repeat calls each, and keeps
the best call; rounds interleave the two so that a busy machine weighs on both
alike. The best and the median round are printed, and the ratios of each
peer's time to the engine's, of the bests and of the medians: above 1 the
engine is that many times faster.
"""

import argparse
import os
import statistics
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import polars as pl

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--n", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "indicator_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target indicator_bench)")

    rng = np.random.default_rng(20240305)
    closes = 1e4 + np.cumsum(rng.normal(0.0, 1.0, args.bars))

    # One copy of the closes per call of a round, read by that call only.
    copies = [closes.copy() for _ in range(args.repeat)]

    def run_pandas():
        best = float("inf")
        for x in copies:
            t0 = time.perf_counter()
            result = pd.Series(x).rolling(args.n).mean()
            best = min(best, time.perf_counter() - t0)
        return best, result.to_numpy()

    def run_polars():
        best = float("inf")
        for x in copies:
            t0 = time.perf_counter()
            result = pl.Series(x).rolling_mean(args.n)
            best = min(best, time.perf_counter() - t0)
        return best, result.to_numpy()

    def run_engine(src, dst):
        out = subprocess.run(
            [str(bench), "--input", str(src), "--output", str(dst), "--n", str(args.n),
             "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True).stdout.split()
        value = lambda key: float(out[out.index(key) + 1])
        return value("seconds"), value("cpu"), value("array"), value("raw")

    theirs_s, polars_s, ours_s, ours_cpu, ours_array, raw_s = [], [], [], [], [], []
    with tempfile.TemporaryDirectory(prefix="bench_indicator_") as tmp:
        src, dst = pathlib.Path(tmp) / "closes.f64", pathlib.Path(tmp) / "means.f64"
        closes.astype("<f8").tofile(src)
        for _ in range(args.rounds):
            seconds, theirs = run_pandas()
            theirs_s.append(seconds)
            seconds, from_polars = run_polars()
            polars_s.append(seconds)
            wall, cpu, array, raw = run_engine(src, dst)
            ours_s.append(wall)
            ours_cpu.append(cpu)
            ours_array.append(array)
            raw_s.append(raw)
        ours = np.fromfile(dst, dtype="<f8")

    assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
    assert np.array_equal(np.isnan(ours), np.isnan(theirs)), "the NaN positions differ"
    valid = ~np.isnan(theirs)
    rel = np.abs(ours[valid] - theirs[valid]) / np.abs(theirs[valid])
    assert rel.max() < 1e-12, f"largest relative difference {rel.max():.3g}"
    assert np.array_equal(np.isnan(from_polars), np.isnan(theirs)), "polars' NaN positions differ"
    assert np.max(np.abs(from_polars[valid] - theirs[valid]) / np.abs(theirs[valid])) < 1e-12

    print(f"MA({args.n}) of CLOSE over {args.bars} bars, {args.rounds} rounds of the best of "
          f"{args.repeat} calls, interleaved")
    print(f"  {'':38} {'best':>9} {'median':>9}")
    for name, runs in ((f"quanvex MA({args.n})(CLOSE(kdata))", ours_array),
                       (f"quanvex MA(CLOSE(), {args.n})(kdata)", ours_s),
                       (f"  its thread CPU time", ours_cpu),
                       (f"  raw: closes copied out of the bars", raw_s),
                       (f"pandas Series.rolling({args.n}).mean()", theirs_s),
                       (f"polars Series.rolling_mean({args.n})", polars_s)):
        print(f"  {name:38} {min(runs) * 1e3:6.2f} ms {statistics.median(runs) * 1e3:6.2f} ms")
    print(f"  largest relative difference {rel.max():.2e}")
    ratio = lambda theirs, ours: (f"{min(theirs) / min(ours):.2f}x best, "
                                  f"{statistics.median(theirs) / statistics.median(ours):.2f}x "
                                  f"median")
    print(f"  pandas / quanvex, from the CLOSE array: {ratio(theirs_s, ours_array)}")
    print(f"  polars / quanvex, from the CLOSE array: {ratio(polars_s, ours_array)}")
    print(f"  pandas / quanvex, from the K data: {ratio(theirs_s, ours_s)}")
    print(f"  polars / quanvex, from the K data: {ratio(polars_s, ours_s)}")
    print(f"  from the K data, reading CLOSE out of the bars: at least "
          f"{min(raw_s) * 1e3:.2f} ms of the engine's {min(ours_s) * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
