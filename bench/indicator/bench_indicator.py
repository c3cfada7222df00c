"""MA(20) of CLOSE over 1,000,000 bars in the host's indicator engine against
pandas' Series.rolling(20).mean() on the same closes, in one run; prints both
times and their ratio, and checks that the two agree.

The closes are a seeded random walk around 1e4 (large values and a long
series are where a drifting running sum would show). pandas starts from the
numpy array (making the Series is timed with it); the engine starts from the
host's K data, so its time includes cloning the formula and filling CLOSE
from the bars.

    bench_indicator.py [--build-dir build] [--bars 1000000] [--n 20] [--repeat 7]
"""

import argparse
import os
import pathlib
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
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--n", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    bench = pathlib.Path(args.build_dir).resolve() / "bin" / "indicator_bench"
    if not bench.exists():
        sys.exit(f"{bench} is not built (target indicator_bench)")

    rng = np.random.default_rng(20240305)
    closes = 1e4 + np.cumsum(rng.normal(0.0, 1.0, args.bars))

    best = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        theirs = pd.Series(closes).rolling(args.n).mean()
        best = min(best, time.perf_counter() - t0)
    theirs = theirs.to_numpy()

    with tempfile.TemporaryDirectory(prefix="bench_indicator_") as tmp:
        src, dst = pathlib.Path(tmp) / "closes.f64", pathlib.Path(tmp) / "means.f64"
        closes.astype("<f8").tofile(src)
        out = subprocess.run(
            [str(bench), "--input", str(src), "--output", str(dst), "--n", str(args.n),
             "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True).stdout
        fields = out.split()
        ours_s = float(fields[fields.index("seconds") + 1])
        ours_cpu = float(fields[fields.index("cpu") + 1])
        ours = np.fromfile(dst, dtype="<f8")

    assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
    assert np.array_equal(np.isnan(ours), np.isnan(theirs)), "the NaN positions differ"
    valid = ~np.isnan(theirs)
    rel = np.abs(ours[valid] - theirs[valid]) / np.abs(theirs[valid])
    assert rel.max() < 1e-12, f"largest relative difference {rel.max():.3g}"

    print(f"MA({args.n}) of CLOSE over {args.bars} bars, best of {args.repeat} runs each")
    print(f"  quanvex MA(CLOSE(), {args.n})(kdata)      {ours_s * 1e3:8.2f} ms wall"
          f" {ours_cpu * 1e3:8.2f} ms cpu")
    print(f"  pandas Series.rolling({args.n}).mean()  {best * 1e3:8.2f} ms wall")
    print(f"  largest relative difference {rel.max():.2e}")
    print(f"  ratio pandas / quanvex: {best / ours_s:.2f}x (goal >= 3x)")


if __name__ == "__main__":
    main()
