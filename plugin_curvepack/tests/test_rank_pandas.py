"""Cross-check of curvepack's RANK against pandas' DataFrame.rank.

Day closes of 12 stocks over 40 trading days, on a coarse grid so that many
tie, with NaN closes, days without a bar and one day on which no stock has a
close, go to curvepack_rank_values, which loads the plug-in by name as the
host does and ranks CLOSE over the block of all stocks for every stock in
modes 0 to 5. pandas ranks the same scores, one row per date with the stocks
in the engine's order (the block's), highest first, ties by that order
(method="first"). QVX_BUILD_DIR names the CMake build folder (default:
build/).
"""

import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
VALUES = BUILD_DIR / "bin" / "curvepack_rank_values"


def market(stocks=12, days=40, seed=20240108):
    """Closes (stocks x days, NaN where none) and the mask of days with a bar."""
    rng = np.random.default_rng(seed)
    closes = rng.integers(1, 7, (stocks, days)).astype(float)
    closes[rng.random(closes.shape) < 0.06] = np.nan
    closes[:, 17] = np.nan
    has_bar = rng.random(closes.shape) >= 0.06
    has_bar[3, :5] = False  # a stock that starts late
    return closes, has_bar


def run_values(tmp_path, closes, has_bar):
    data = np.where(has_bar, closes, -np.inf)
    path = tmp_path / "closes.bin"
    path.write_bytes(np.array(data.shape, dtype="<i8").tobytes() + data.astype("<f8").tobytes())
    out = subprocess.run([str(VALUES), str(path)], check=True, capture_output=True,
                         text=True).stdout
    ours = {}
    for line in out.splitlines():
        mode, stock, *values = line.split()
        ours[int(mode), int(stock)] = np.array([float(v) for v in values])
    return ours


@pytest.mark.skipif(not VALUES.exists(), reason="curvepack_rank_values is not built")
def test_every_mode_of_every_stock_equals_pandas_rank(tmp_path):
    closes, has_bar = market()
    ours = run_values(tmp_path, closes, has_bar)
    # The engine's scores: a day without a bar has none.
    scores = pd.DataFrame(np.where(has_bar, closes, np.nan).T)
    place = scores.rank(axis=1, ascending=False, method="first").to_numpy()
    n = scores.notna().sum(axis=1).to_numpy()[:, None].astype(float)
    expected = {
        0: place,
        1: n - place + 1,
        2: place / n * 100,
        3: (n - place + 1) / n * 100,
        4: place / n,
        5: (n - place + 1) / n,
    }
    for mode, table in expected.items():
        for stock in range(closes.shape[0]):
            want = table[has_bar[stock], stock]  # the stock's own days
            got = ours[mode, stock]
            assert got.shape == want.shape, (mode, stock)
            assert np.array_equal(got, want, equal_nan=True), (mode, stock, got, want)
    # The data has what the check is about: ties, NaN scores, a day of none.
    assert scores.iloc[0].duplicated().any()
    on17 = int(np.argmax(has_bar[:, 17]))
    assert has_bar[on17, 17] and np.isnan(ours[0, on17][has_bar[on17, :17].sum()])
    assert np.isnan(scores.to_numpy()).sum() > 20
