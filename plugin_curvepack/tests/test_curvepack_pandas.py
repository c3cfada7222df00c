"""Cross-check of curvepack's aggregations against pandas.

Minute bars of 30 trading days (a half day, a day of NaN closes, a day with
one valid close, a missing bar and scattered NaN closes) go to
curvepack_values, which loads the plug-in by name as the host does and
aggregates the closes into the day bars; pandas groups the same closes by
day. QVX_BUILD_DIR names the CMake build folder (default: build/).
"""

import os
import pathlib
import subprocess
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
VALUES = BUILD_DIR / "bin" / "curvepack_values"

MINUTE_US = 60 * 1_000_000
DAY_US = 24 * 60 * MINUTE_US


def minute_bars(days=30, seed=20240105):
    """Stamps (µs since 1970, naive) and closes of the minute bars, and the days."""
    rng = np.random.default_rng(seed)
    day0 = int(pd.Timestamp("2024-01-08").value // 1000)
    trading = [day0 + k * DAY_US for k in range(days * 7 // 5 + 3)
               if pd.Timestamp(day0 * 1000 + k * DAY_US * 1000).day_of_week < 5][:days]
    morning = np.arange(9 * 60 + 31, 11 * 60 + 31)
    afternoon = np.arange(13 * 60 + 1, 15 * 60 + 1)
    stamps, closes = [], []
    for i, day in enumerate(trading):
        minutes = morning if i == 3 else np.concatenate([morning, afternoon])
        if i == 5:
            minutes = minutes[minutes != 10 * 60 + 7]  # a missing bar
        c = 100.0 + np.cumsum(rng.normal(0.0, 1.0, minutes.size))
        c[rng.random(minutes.size) < 0.03] = np.nan
        if i == 7:
            c[:] = np.nan
        if i == 8:
            c[0], c[1:] = 100.0, np.nan
        stamps.append(day + minutes * MINUTE_US)
        closes.append(c)
    return np.concatenate(stamps), np.concatenate(closes), np.array(trading, dtype=np.int64)


def run_values(tmp_path, stamps, closes, days, names):
    minutes = np.empty(stamps.size, dtype=[("t", "<i8"), ("c", "<f8")])
    minutes["t"], minutes["c"] = stamps, closes
    (tmp_path / "minutes.bin").write_bytes(minutes.tobytes())
    (tmp_path / "days.bin").write_bytes(days.astype("<i8").tobytes())
    out = subprocess.run([str(VALUES), str(tmp_path / "minutes.bin"), str(tmp_path / "days.bin"),
                          *names], check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: np.array([float(v) for v in line.split()[1:]])
            for line in out.splitlines()}


@pytest.fixture(scope="module")
def bars():
    return minute_bars()


@pytest.mark.skipif(not VALUES.exists(), reason="curvepack_values is not built")
def test_day_aggregations_equal_pandas_groupby(tmp_path, bars):
    stamps, closes, days = bars
    ours = run_values(tmp_path, stamps, closes, days,
                      ["AGG_MEAN", "AGG_STD", "AGG_STD:ddof=0", "AGG_QUANTILE",
                       "AGG_QUANTILE:quantile=0.9", "AGG_MEDIAN"])
    by_day = pd.Series(closes).groupby(stamps - stamps % DAY_US)
    theirs = {
        "AGG_MEAN": by_day.mean(),
        "AGG_STD": by_day.std(),
        "AGG_STD:ddof=0": by_day.std(ddof=0),
        "AGG_QUANTILE": by_day.quantile(0.25),
        "AGG_QUANTILE:quantile=0.9": by_day.quantile(0.9),
        "AGG_MEDIAN": by_day.median(),
    }
    for name, expected in theirs.items():
        expected = expected.reindex(days).to_numpy()
        got = ours[name]
        assert got.shape == expected.shape, name
        assert np.array_equal(np.isnan(got), np.isnan(expected)), name
        valid = ~np.isnan(expected)
        rel = np.abs(got[valid] - expected[valid]) / np.maximum(np.abs(expected[valid]), 1e-300)
        assert rel.max(initial=0.0) <= 1e-12, (name, rel.max())
    # The sample deviations are exact: pandas' running update is the one
    # that rounds (up to 1e-12 for closes near 1e4).
    for i, day in enumerate(days):
        x = closes[(stamps - stamps % DAY_US == day) & ~np.isnan(closes)]
        if x.size < 2:
            continue
        exact = [Fraction(v) for v in x]
        mean = sum(exact) / len(exact)
        var = sum((v - mean) ** 2 for v in exact) / (len(exact) - 1)
        assert abs(ours["AGG_STD"][i] - float(var) ** 0.5) <= 1e-15 * ours["AGG_STD"][i], i
    # The day of NaN closes has no value; the day of one close has a mean
    # but no sample deviation.
    assert np.isnan(ours["AGG_MEAN"][7]) and not np.isnan(ours["AGG_MEAN"][8])
    assert np.isnan(ours["AGG_STD"][8]) and ours["AGG_STD:ddof=0"][8] == 0.0
