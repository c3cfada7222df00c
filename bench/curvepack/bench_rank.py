"""RANK of CLOSE in curvepack, for every stock of a block, against pandas and
polars ranking the same closes, in one run; prints the times and ratios and
checks every rank against pandas.

The closes are seeded random walks on a 0.01 grid (so that many tie), --stocks
stocks over --days trading days, new ones in every round, so that no side
ranks what it has seen. All rank the same way: the highest close first, ties
in stock order (pandas rank(axis=1, ascending=False, method="first"), polars
rank("ordinal", descending=True), curvepack's mode 0).

Like with like: pandas works on one thread and is set against the host on
one thread (curvepack_rank_bench --workers 1: the call runs as one task on a
pool of one worker); polars works on its own thread pool and is set against
the host's pool (one worker per hardware thread). pandas ranks the days x
stocks frame along its rows; polars ranks the columns of the same closes laid
out with one column per day (the layout in which polars ranks across stocks),
built outside the timing.

The host ranks every stock of the block in one call, as a factor run asks
(Factor::getValues): cold, with the market just built and the rank cache
empty; then again with the engine cached; and one cached stock alone.

    bench_rank.py [--build-dir build] [--stocks 3000] [--days 2500] [--rounds 3]

Rounds interleave the four sides so that a busy machine weighs on all alike.
Each side's best and median round are printed, and the ratio of the bests.
Cold is set against polars on the pool and against
the whole block cached (the same call, every stock's rank from the cache);
one cached stock's time is shown beside them, not set against a call that
ranks every stock.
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


def closes_of(stocks, days, seed):
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 0.2, (stocks, days))
    return np.round(np.maximum(20.0 + np.cumsum(steps, axis=1), 0.01), 2)


class Host:
    """curvepack_rank_bench with a pool of the given size, kept running."""

    def __init__(self, bench, workers):
        self.proc = subprocess.Popen([str(bench), "--workers", str(workers)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def round(self, closes_path, ranks_path=None):
        self.proc.stdin.write(f"{closes_path} {ranks_path or ''}\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline().split()
        assert out, "curvepack_rank_bench ended early"
        return {out[i]: float(out[i + 1]) for i in range(0, len(out), 2)}

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait() == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "curvepack_rank_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target curvepack_rank_bench)")

    times = {"pandas": [], "polars": []}
    single, pooled = [], []
    with tempfile.TemporaryDirectory(prefix="bench_rank_") as tmp:
        tmp = pathlib.Path(tmp)
        src = tmp / "closes.bin"
        one, pool = Host(bench, 1), Host(bench, 0)
        for r in range(args.rounds):
            closes = closes_of(args.stocks, args.days, 20240108 + r)
            src.write_bytes(np.array(closes.shape, dtype="<i8").tobytes() +
                            closes.astype("<f8").tobytes())
            frame = pd.DataFrame(closes.T)  # one row per day, the stocks in block order
            by_day = pl.from_numpy(closes, orient="row")  # one column per day

            t0 = time.perf_counter()
            expected = frame.rank(axis=1, ascending=False, method="first")
            times["pandas"].append(time.perf_counter() - t0)

            check = r == 0
            single.append(one.round(src, tmp / "ranks1.f64" if check else None))

            t0 = time.perf_counter()
            theirs = by_day.select(pl.all().rank("ordinal", descending=True))
            times["polars"].append(time.perf_counter() - t0)

            pooled.append(pool.round(src, tmp / "ranks.f64" if check else None))

            if check:
                want = expected.to_numpy()
                assert np.array_equal(theirs.to_numpy().T.astype(float), want)
                for name in ("ranks1.f64", "ranks.f64"):
                    got = np.fromfile(tmp / name, dtype="<f8").reshape(args.stocks, args.days)
                    assert np.array_equal(got.T, want), name
            del frame, by_day, expected, theirs
        one.close()
        pool.close()

    def row(name, values):
        print(f"  {name:44} {min(values) * 1e3:9.2f} ms {statistics.median(values) * 1e3:9.2f} ms")

    def ratio(name, ours, theirs):
        print(f"  {name:44} {min(ours) / min(theirs):9.2f}x")

    runs = lambda rounds, key: [r[key] for r in rounds]
    workers = int(pooled[0]["workers"])
    print(f"RANK of CLOSE, {args.stocks} stocks x {args.days} days; {args.rounds} rounds, "
          f"interleaved, new closes in each; host pool of {workers} workers")
    print(f"  {'':44} {'min':>12} {'median':>12}")
    print(" one thread")
    row("pandas rank(axis=1, method='first')", times["pandas"])
    row("quanvex, every stock, cold", runs(single, "cold"))
    row("quanvex, every stock, cached", runs(single, "cached"))
    row("quanvex, one stock, cached", runs(single, "one"))
    ratio("cold / pandas", runs(single, "cold"), times["pandas"])
    ratio("cold / every stock cached", runs(single, "cold"), runs(single, "cached"))
    print(f" thread pools (polars: {pl.thread_pool_size()} threads)")
    row("polars rank('ordinal')", times["polars"])
    row("quanvex, every stock, cold", runs(pooled, "cold"))
    row("  its CPU time, all threads", runs(pooled, "cold_cpu"))
    row("quanvex, every stock, cached", runs(pooled, "cached"))
    row("quanvex, one stock, cached", runs(pooled, "one"))
    ratio("cold / polars", runs(pooled, "cold"), times["polars"])
    ratio("cold / every stock cached", runs(pooled, "cold"), runs(pooled, "cached"))
    print("  every rank of the first round, on one thread and on the pool, equals pandas' "
          "(and polars')")


if __name__ == "__main__":
    main()
