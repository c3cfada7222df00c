"""RANK of CLOSE in curvepack, for every stock of a block, against pandas'
DataFrame.rank(axis=1) on the same closes, in one run; prints the times and
ratios and checks the ranks against pandas.

The closes are seeded random walks on a 0.01 grid, --stocks stocks over --days
trading days. pandas ranks the days x stocks frame in one call. The host
ranks every stock of the block one after another, as a factor run asks
(curvepack_rank_bench): cold, with the rank cache empty, so the first stock
calculates the block's engine and the others find it; then again, cached;
and one cached stock's rank alone.

    bench_rank.py [--build-dir build] [--stocks 3000] [--days 2500] [--rounds 3]

Each round times pandas (best of --repeat calls) and then the host, so that a
busy machine weighs on both alike. The best and the median round are
printed. Goals: the cold run at most 2x pandas' time, one cached stock's
rank at least 50x faster than the cold run.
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "curvepack_rank_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target curvepack_rank_bench)")

    rng = np.random.default_rng(20240108)
    steps = rng.normal(0.0, 0.2, (args.stocks, args.days))
    closes = np.round(np.maximum(20.0 + np.cumsum(steps, axis=1), 0.01), 2)
    frame = pd.DataFrame(closes.T)  # one row per day, the stocks in block order

    def run_pandas():
        best = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            frame.rank(axis=1)
            best = min(best, time.perf_counter() - t0)
        return best

    theirs, ours = [], []
    with tempfile.TemporaryDirectory(prefix="bench_rank_") as tmp:
        src, dst = pathlib.Path(tmp) / "closes.bin", pathlib.Path(tmp) / "ranks.f64"
        src.write_bytes(np.array(closes.shape, dtype="<i8").tobytes() +
                        closes.astype("<f8").tobytes())
        host = subprocess.Popen([str(bench), "--input", str(src), "--output", str(dst)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert host.stdout.readline().strip() == "ready"
        for _ in range(args.rounds):
            theirs.append(run_pandas())
            host.stdin.write("round\n")
            host.stdin.flush()
            out = host.stdout.readline().split()
            ours.append({out[i]: float(out[i + 1]) for i in range(0, len(out), 2)})
        host.stdin.close()
        assert host.wait() == 0
        got = np.fromfile(dst, dtype="<f8").reshape(2, args.days)

    # The host's mode 0 is the place from the highest close, ties in block
    # order.
    expected = frame.rank(axis=1, ascending=False, method="first").to_numpy()
    assert np.array_equal(got[0], expected[:, 0]) and np.array_equal(got[1], expected[:, -1])

    runs = lambda key: [r[key] for r in ours]
    best_median = lambda v: (min(v), statistics.median(v))
    print(f"RANK of CLOSE, {args.stocks} stocks x {args.days} days; {args.rounds} rounds, "
          f"interleaved; pool of {int(ours[0]['workers'])} workers")
    print(f"  {'':52} {'best':>10} {'median':>10}")
    for name, values in (("pandas DataFrame.rank(axis=1)", theirs),
                         ("quanvex, every stock, cold", runs("cold")),
                         ("  its CPU time, all threads", runs("cold_cpu")),
                         ("  its first stock (the engine's calculation)", runs("first")),
                         ("quanvex, every stock, cached", runs("cached")),
                         ("quanvex, one stock, cached", runs("one"))):
        b, m = best_median(values)
        print(f"  {name:52} {b * 1e3:7.2f} ms {m * 1e3:7.2f} ms")
    cold_b, cold_m = best_median(runs("cold"))
    pandas_b, pandas_m = best_median(theirs)
    one_b, one_m = best_median(runs("one"))
    print(f"  cold / pandas: {cold_b / pandas_b:.2f}x best, {cold_m / pandas_m:.2f}x median "
          f"(goal <= 2x)")
    print(f"  cold / one cached stock: {cold_b / one_b:.0f}x best, {cold_m / one_m:.0f}x median "
          f"(goal >= 50x)")
    print("  mode 0 of the first and the last stock equals "
          "DataFrame.rank(axis=1, ascending=False, method='first')")


if __name__ == "__main__":
    main()
