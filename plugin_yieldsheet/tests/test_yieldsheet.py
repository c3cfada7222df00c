"""Cross-check of the yieldsheet plug-in against pandas and empyrical-reloaded.

yieldsheet_export trades over a generated market with the host's small trade
manager and writes the daily funds of the account together with what the
plug-in (loaded by name) reports for it. The drawdown, the monthly and yearly
returns and the extended performance figures are computed here again from the
funds alone. QVX_BUILD_DIR names the CMake build folder (default: build/).

Where the two definitions differ, the test converts instead of forcing them
together:
- empyrical's max_drawdown is a negative fraction; the plug-in's is a
  positive percentage.
- empyrical's sharpe_ratio is the annualised mean over the spread of the daily
  returns; the plug-in's is the excess of the annual account return over the
  ten-year bond rate, divided by the spread of ten-day returns scaled by the
  square root of 252. Only pandas recomputes the latter.
"""

import json
import math
import os
import pathlib
import subprocess

import empyrical
import numpy as np
import pandas as pd
import pytest


ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QVX_BUILD_DIR") or ROOT / "build")
if not BUILD_DIR.is_absolute():
    BUILD_DIR = ROOT / BUILD_DIR
EXPORT = BUILD_DIR / "bin" / "yieldsheet_export"

FUNDS = ["cash", "market_value", "short_market_value", "base_cash", "base_asset",
         "borrow_cash", "borrow_asset"]


def run_export(*args):
    if not EXPORT.exists():
        pytest.fail(f"{EXPORT} is not built (QVX_BUILD_DIR={BUILD_DIR})")
    out = subprocess.run([str(EXPORT), *map(str, args)], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    return json.loads(out)


def nan(v):
    return float("nan") if v is None else v


# Two markets: the default one over two years, and a smaller one over a year
# and a half with another seed.
@pytest.fixture(scope="module", params=[(), (3, 380, 11)], ids=["5x500", "3x380"])
def run(request):
    data = run_export(*request.param)
    funds = pd.DataFrame([row[1:] for row in data["funds"]], columns=FUNDS,
                         index=pd.DatetimeIndex([row[0] for row in data["funds"]]))
    data["frame"] = funds
    # The two sums of the funds that the plug-in reads.
    data["account"] = (funds.cash + funds.market_value + funds.borrow_asset
                       - funds.short_market_value)
    data["period"] = (funds.cash + funds.market_value - funds.short_market_value
                      - funds.borrow_cash)
    return data


def test_the_run_trades(run):
    assert len(run["closed"]) >= 10
    assert run["account"].nunique() > 100
    assert run["max_pull_back"] > 0


def test_max_drawdown_agrees_with_pandas_and_empyrical(run):
    v = run["account"]
    peak = v.cummax()
    pandas_mdd = ((peak - v) / peak * 100).max()
    assert run["max_pull_back"] == pytest.approx(pandas_mdd, rel=1e-12)

    daily = v.pct_change().dropna()
    assert run["max_pull_back"] == pytest.approx(-100 * empyrical.max_drawdown(daily), rel=1e-9)
    assert run["performance"]["Max Drawdown %"] == run["max_pull_back"]


def period_returns(run, freq, empyrical_period):
    """The plug-in's pairs, and the same periods from pandas and empyrical."""
    got = pd.Series({pd.Timestamp(d): nan(r) for d, r in run[freq]})
    v = run["period"]
    first, last = v.index[0], v.index[-1]
    # The value at each period end is the last one at or before it.
    ends = v.resample("ME" if freq == "monthly" else "YE").last()
    values = pd.concat([v.iloc[:1], ends])
    # The last period closes at the last date, not at its calendar end.
    labels = list(ends.index[:-1]) + [last]
    pandas_r = pd.Series(values.pct_change().iloc[1:].to_numpy() * 100, index=labels)
    assert first < labels[0]

    daily = v.pct_change().dropna()
    emp = empyrical.aggregate_returns(daily, empyrical_period) * 100
    return got, pandas_r, emp


@pytest.mark.parametrize("freq,period", [("monthly", "monthly"), ("yearly", "yearly")])
def test_period_returns_agree_with_pandas_and_empyrical(run, freq, period):
    got, pandas_r, emp = period_returns(run, freq, period)
    assert list(got.index) == list(pandas_r.index)
    np.testing.assert_allclose(got.to_numpy(), pandas_r.to_numpy(), rtol=1e-10, atol=1e-10)
    # empyrical compounds the daily returns of each calendar period, which
    # gives the same figures when the first period starts on the first date.
    np.testing.assert_allclose(got.to_numpy(), emp.to_numpy(), rtol=1e-9, atol=1e-9)


def test_extended_performance_agrees_with_pandas(run):
    perf = run["performance"]
    v = run["account"]
    # Spread of all ten-day returns so far (sample), annualised with the
    # square root of 252; no bond rates are loaded, so the rate is 4 %.
    volatility = v.pct_change(10).std(ddof=1) * math.sqrt(252)
    sharpe = (perf["Account Avg Annual Return %"] - 4.0) * 0.01 / volatility
    assert perf["Sharpe Ratio"] == pytest.approx(sharpe, rel=1e-9)

    closed = pd.DataFrame(run["closed"], columns=["buy", "cost", "profit"])
    closed = closed[closed.buy + closed.cost != 0]
    r = closed.profit * 100 / (closed.buy + closed.cost)
    assert perf["Avg Per-Trade Return %"] == pytest.approx(r.mean(), rel=1e-12)
    assert perf["Std Per-Trade Return %"] == pytest.approx(r.std(ddof=1), rel=1e-12)

    # The four keys come first, the host's own after them.
    assert list(perf)[:4] == ["Max Drawdown %", "Sharpe Ratio", "Avg Per-Trade Return %",
                              "Std Per-Trade Return %"]
    assert "Account Avg Annual Return %" in perf
