"""Tests of the gridlens functions that take stocks: the market view and the
indicators views as pyarrow tables and pandas frames, against the same figures
worked out in Python from a fixture market; the forms of the stock argument,
the overloads and their defaults, the documentation, and errors."""

import importlib
import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import python_module_name
from test_gridlens import F64, TS, ns, round2, table

QV_NAME = python_module_name("quanvex")
qv = importlib.import_module(QV_NAME)
gl = importlib.import_module(python_module_name("gridlens"))

NAN = float("nan")
D = qv.Datetime
TOTAL, FREE, EPS, BOOK = 2.0e8, 1.5e8, 0.5, 4.0

MARKET_TITLES = ["market_code", "stock_name", "date", "open", "high", "low", "close", "amount",
                 "volume", "yesterday_close", "turnover", "amplitude", "price_change",
                 "total_market_cap", "circulating_market_cap", "pe", "pb"]


@pytest.fixture
def market():
    """Five stocks over 30 days with share counts and a Q3 report; a pool of
    three workers."""
    qv.testing.initPool(3)
    fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=5, days=30))
    for s in fx.stocks():
        s.setWeightList(qv.StockWeightList([qv.StockWeight(D(2019, 6, 3), totalCount=TOTAL,
                                                           freeCount=FREE)]))
        s.setHistoryFinance([qv.HistoryFinanceInfo(D(2019, 10, 30), D(2019, 9, 30),
                                                   [EPS, 0.0, 0.0, BOOK])])
    yield fx
    qv.StockManager.instance().reset()
    qv.testing.releasePool()


def market_table(stocks, day, prev):
    """The market view worked out from the bars, weights and report."""
    rows = []
    for s in stocks:
        bars = {k.datetime: k for k in s.getKData(qv.KQueryByIndex(0))}
        if day not in bars:
            continue
        k, p = bars[day], bars.get(prev)
        yc = p.closePrice if p else NAN
        change = round2((k.closePrice - yc) / yc * 100) if p and yc != 0 else NAN
        rows.append([s.market_code(), s.name(), ns(k.datetime), k.openPrice, k.highPrice,
                     k.lowPrice, k.closePrice, k.transAmount, k.transCount, yc,
                     k.transCount / FREE * 100,
                     (k.highPrice - k.lowPrice) / k.openPrice * 100 if k.openPrice else NAN,
                     change, TOTAL * k.closePrice, FREE * k.closePrice,
                     k.closePrice / (EPS * 12 / 9), k.closePrice / BOOK])
    types = [pa.utf8(), pa.utf8(), TS] + [F64] * 14
    return table([(t, ty, [r[i] for r in rows]) for i, (t, ty) in
                  enumerate(zip(MARKET_TITLES, types))])


def by_code(t):
    return t.sort_by([(t.column_names[0], "ascending"), (t.column_names[2], "ascending")])


def assert_close_tables(got, want):
    """Same schema (names, types, no metadata) and values, doubles to 1e-12
    relative, NaN where NaN; nulls only where want has them."""
    assert got.schema.equals(want.schema, check_metadata=True), f"{got.schema}\n!=\n{want.schema}"
    got, want = by_code(got), by_code(want)
    assert got.num_rows == want.num_rows
    for name in want.column_names:
        g, w = got.column(name), want.column(name)
        assert g.null_count == w.null_count, name
        if pa.types.is_floating(g.type):
            gv = np.asarray(g.to_numpy(zero_copy_only=False), dtype=np.float64)
            wv = np.asarray(w.to_numpy(zero_copy_only=False), dtype=np.float64)
            assert np.allclose(gv, wv, rtol=1e-12, atol=0, equal_nan=True), name
        else:
            assert g.equals(w), name


def assert_frame_matches(frame, want):
    """The pandas frame of a view against the frame of the expected table."""
    import pandas
    keys = [want.column_names[0], want.column_names[2]]
    got = frame.sort_values(keys).reset_index(drop=True)
    exp = want.to_pandas().sort_values(keys).reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, exp, check_exact=False, rtol=1e-12, atol=0)


def test_market_view_of_a_day_and_of_the_last_one(market):
    days, stocks = market.tradingDays(), market.stocks()
    want = market_table(stocks, days[20], days[19])
    got = gl.get_market_view_pyarrow(stocks, days[20])
    assert isinstance(got, pa.Table) and got.num_rows == 5
    assert_close_tables(got, want)
    assert all(got.column(i).null_count == 0 for i in range(17))
    frame = gl.get_market_view(stocks, days[20], "SH")
    assert list(frame.columns) == MARKET_TITLES and len(frame) == 5
    assert_frame_matches(frame, want)
    # The default date is the last trading day.
    assert_close_tables(gl.get_market_view_pyarrow(stocks), market_table(stocks, days[-1], days[-2]))
    assert gl.get_market_view(stks=stocks, market="SH").shape == (5, 17)


def test_forms_of_the_stock_argument(market):
    days, stocks = market.tradingDays(), market.stocks()
    qv.testing.initPool(1)  # one chunk: rows in the order of the stocks
    codes = lambda t: t.column(0).to_pylist()  # noqa: E731
    order = [stocks[3], stocks[0], stocks[4]]
    assert codes(gl.get_market_view_pyarrow(tuple(order), days[5])) == [s.market_code() for s in order]
    assert codes(gl.get_market_view_pyarrow(qv.StockList(order), days[5])) == [
        s.market_code() for s in order]
    block = qv.Block("test", "three", qv.StockList(order))
    assert sorted(codes(gl.get_market_view_pyarrow(block, days[5]))) == sorted(
        s.market_code() for s in order)
    # The stock manager: every stock, the index among them.
    assert len(codes(gl.get_market_view_pyarrow(qv.StockManager.instance(), days[5]))) == 6
    empty = gl.get_market_view_pyarrow(None, days[5])
    assert empty.num_rows == 0 and empty.column_names == MARKET_TITLES
    inds = [qv.CLOSE()]
    assert gl.get_inds_view_pyarrow(None, inds, qv.KQueryByIndex(0)).num_rows == 0
    assert gl.get_inds_view_pyarrow(block, inds, qv.KQueryByIndex(0)).num_rows == 3 * 30


def test_unsupported_stock_arguments(market):
    day = market.tradingDays()[5]
    with pytest.raises(RuntimeError, match=r"^EXCEPTION: Failed get StockList! Input stks must "
                                           r"be Block, sm or sequenc\(Stock\)! "
                                           r"\[qvx::get_stock_list_from_python\]"):
        gl.get_market_view_pyarrow(5, day)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gl.get_market_view(5, day)
    # An item that is no stock: the cast error; a None item: no overload matches.
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        gl.get_market_view_pyarrow([market.stocks()[0], 7], day)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gl.get_market_view_pyarrow([market.stocks()[0], None], day)
    with pytest.raises(TypeError):
        gl.get_inds_view_pyarrow(5, [qv.CLOSE()], day)  # the date mode wants a sequence


def inds_table(stocks, inds, dates, first, last_only=False):
    """CLOSE and MA(CLOSE, 3) aligned to dates, worked out from the bars from
    dates[first] on: NaN where the stock has no bar."""
    cols = [[] for _ in range(3 + len(inds))]
    for s in stocks:
        bars = [k for k in s.getKData(qv.KQueryByIndex(0)) if k.datetime >= dates[first]]
        if not bars:
            continue
        closes = {k.datetime: (i, k.closePrice) for i, k in enumerate(bars)}
        for d in (dates[-1:] if last_only else dates):
            cols[0].append(s.market_code())
            cols[1].append(s.name())
            cols[2].append(ns(d))
            for j, n in enumerate(inds):
                if d not in closes or closes[d][0] + 1 < n:
                    cols[3 + j].append(NAN)
                else:
                    i = closes[d][0]
                    cols[3 + j].append(sum(b.closePrice for b in bars[i - n + 1:i + 1]) / n)
    names = ["CLOSE" if n == 1 else "MA" for n in inds]
    return table([("market_code", pa.utf8(), cols[0]), ("stock_name", pa.utf8(), cols[1]),
                  ("datetime", TS, cols[2])] +
                 [(names[j], F64, cols[3 + j]) for j in range(len(inds))])


def test_indicators_view_by_query_and_by_date(market):
    days, stocks = market.tradingDays(), list(market.stocks())
    inds = [qv.CLOSE(), qv.MA(qv.CLOSE(), 3)]
    query = qv.KQueryByIndex(10, 25)
    want = inds_table(stocks, [1, 3], days[10:25], 0)
    assert_close_tables(gl.get_inds_view_pyarrow(stocks, inds, query), want)
    assert_close_tables(gl.get_inds_view_pyarrow(stocks, inds, query=query, market="SH"), want)
    frame = gl.get_inds_view(stocks, inds, query)
    assert frame.shape == (5 * 15, 5)
    assert_frame_matches(frame, want)

    # The date mode with its defaults: cal_len 100 reaches the first bar.
    want_date = inds_table(stocks, [1, 3], days[:21], 0, last_only=True)
    assert_close_tables(gl.get_inds_view_pyarrow(stocks, inds, days[20]), want_date)
    assert_close_tables(gl.get_inds_view_pyarrow(stocks, inds, days[20], 100, "DAY", "SH",
                                                 qv.KQuery.NO_RECOVER), want_date)
    assert_close_tables(gl.get_inds_view_pyarrow(stocks, inds, date=days[20], cal_len=2),
                        inds_table(stocks, [1, 3], days[18:21], 0, last_only=True))
    assert gl.get_inds_view(stocks, inds, days[20], cal_len=1).isna().sum()["MA"] == 5
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gl.get_inds_view_pyarrow(stocks, inds, "2020-01-02")


def test_indicators_view_errors_reach_python(market):
    days, stocks = market.tradingDays(), market.stocks()
    with pytest.raises(RuntimeError, match="Can not find market stock for SZ!"):
        gl.get_inds_view_pyarrow(stocks, [qv.CLOSE()], days[20], market="SZ")
    qv.testing.stopPool()
    with pytest.raises(RuntimeError,
                       match="You can't submit a task to the stopped GlobalStealThreadPool!!"):
        gl.get_inds_view(stocks, [qv.CLOSE()], qv.KQueryByIndex(0))
    qv.testing.initPool(2)
    assert gl.get_inds_view(stocks, [qv.CLOSE()], qv.KQueryByIndex(0)).shape == (150, 4)


def test_views_over_several_stocks_without_a_pool_say_what_to_call(market):
    days, stocks = market.tradingDays(), market.stocks()
    qv.testing.releasePool()
    assert not qv.haveThreadPool()
    what = (rf"There is no thread pool: call {QV_NAME}\.StockManager\.instance\(\)\.init\(\.\.\.\) "
            rf"\(which makes it\) or {QV_NAME}\.initThreadPool\(\) first\. \(QVX_ASSERT\(tg\) ")
    with pytest.raises(RuntimeError, match=what):
        gl.get_market_view(stocks, days[20])
    with pytest.raises(RuntimeError, match=what):
        gl.get_inds_view_pyarrow(stocks, [qv.CLOSE()], qv.KQueryByIndex(0))
    assert len(gl.get_market_view(stocks[:1], days[20])) == 1  # one stock needs no pool
    qv.initThreadPool(2)
    assert qv.haveThreadPool() and qv.testing.poolWorkerNum() == 2
    assert len(gl.get_market_view(stocks, days[20])) == 5


def test_documentation_and_signatures():
    doc = gl.get_market_view.__doc__
    assert doc.startswith("get_market_view(stks: collections.abc.Sequence, date: "
                          f"{QV_NAME}.Datetime = Datetime(null), market: str = 'SH') -> object\n")
    assert "get_market_view(stks[, date=Datetime(), market='SH']) -> pandas.DataFrame\n\n" in doc
    assert doc.rstrip().endswith(":rtype: pandas.DataFrame")
    assert gl.get_market_view_pyarrow.__doc__.startswith(
        f"get_market_view_pyarrow(stks: object, date: {QV_NAME}.Datetime = ")
    inds = gl.get_inds_view.__doc__
    assert "1. get_inds_view(stks: collections.abc.Sequence, inds: collections.abc.Sequence[" \
           f"{QV_NAME}.Indicator], query: {QV_NAME}.KQuery, market: str = 'SH') -> object" in inds
    assert "2. get_inds_view(stks: collections.abc.Sequence, inds: collections.abc.Sequence[" \
           f"{QV_NAME}.Indicator], date: {QV_NAME}.Datetime, cal_len: typing.SupportsInt | " \
           "typing.SupportsIndex = 100, ktype: str = 'DAY', market: str = 'SH', recoverType: " \
           f"{QV_NAME}.KQuery.RecoverType = " in inds
    assert "Mode 1: Get the result of each indicator of each security at the given date." in inds
    assert inds.rstrip().endswith(":param str market: the market used for date alignment")
    pyarrow_doc = gl.get_inds_view_pyarrow.__doc__
    assert "1. get_inds_view_pyarrow(stks: object, inds:" in pyarrow_doc
    assert "2. get_inds_view_pyarrow(stks: collections.abc.Sequence, inds:" in pyarrow_doc


def test_polars_reads_the_views(market):
    polars = pytest.importorskip("polars")
    days, stocks = market.tradingDays(), market.stocks()
    t = gl.get_inds_view_pyarrow(stocks, [qv.CLOSE(), qv.MA(qv.CLOSE(), 3)], qv.KQueryByIndex(0))
    frame = polars.from_arrow(t)
    assert frame.schema["datetime"] == polars.Datetime("ns", None)
    assert frame.shape == (150, 5)
    assert frame["MA"].is_nan().sum() == 10
    m = polars.from_arrow(gl.get_market_view_pyarrow(stocks, days[3]))
    assert m.schema["date"] == polars.Datetime("ns", None) and m.height == 5
    assert math.isclose(m["pb"][0], m["close"][0] / BOOK)


def test_views_wait_for_the_data_with_the_lock_released(market):
    import threading
    days, stocks = market.tradingDays(), market.stocks()
    sm = qv.StockManager.instance()
    calls = {
        "market view": lambda: gl.get_market_view_pyarrow(stocks, days[5]),
        "query mode": lambda: gl.get_inds_view_pyarrow(stocks, [qv.CLOSE()], qv.KQueryByIndex(0)),
        "date mode": lambda: gl.get_inds_view_pyarrow(stocks, [qv.CLOSE()], days[5]),
    }
    for name, call in calls.items():
        sm.setDataReady(False)
        out = {}
        th = threading.Thread(target=lambda: out.setdefault("rows", call().num_rows))
        th.start()
        th.join(0.2)
        # The call waits, and this thread runs meanwhile: the lock is free.
        assert th.is_alive() and "rows" not in out, name
        sm.setDataReady(True)
        th.join(10)
        assert not th.is_alive() and out["rows"] > 0, name


def test_a_wait_for_a_load_in_progress_ends_on_ctrl_c():
    """In a fresh interpreter with a load under way that never ends, each
    waiting call raises KeyboardInterrupt soon after SIGINT arrives."""
    import os
    import pickle
    import subprocess
    import sys
    from conftest import PYTHON_MODULE_DIR
    script = f"""
import os, pickle, signal, sys, threading, time
import {QV_NAME} as qv, {python_module_name('gridlens')} as gl
sm = qv.StockManager.instance()
sm.setDataReady(False)
calls = {{
    "query mode": lambda: gl.get_inds_view([], [qv.CLOSE()], qv.KQueryByIndex(-3)),
    "date mode": lambda: gl.get_inds_view_pyarrow([], [qv.CLOSE()], qv.Datetime(2020, 1, 6)),
    "market view": lambda: gl.get_market_view_pyarrow([], qv.Datetime(2020, 1, 6)),
    "wait": lambda: sm.waitDataReady(),
}}
out = {{}}
for name, call in calls.items():
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        call()
        out[name] = ("returned", 0.0)
    except KeyboardInterrupt:
        out[name] = ("interrupted", time.monotonic() - start)
    timer.join()
sys.stdout.buffer.write(pickle.dumps(out))
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)})
    assert r.returncode == 0, r.stderr.decode()
    for name, (what, seconds) in pickle.loads(r.stdout).items():
        assert what == "interrupted", name
        assert 0.25 < seconds < 2.0, (name, seconds)


def test_recover_types_the_host_does_not_compute_are_refused(market):
    days, stocks = market.tradingDays(), market.stocks()
    plain = gl.get_inds_view(stocks, [qv.CLOSE()], qv.KQueryByIndex(-3))
    assert plain.shape == (15, 4)
    R = qv.KQuery.RecoverType
    for r in (R.FORWARD, R.BACKWARD, R.EQUAL_FORWARD, R.EQUAL_BACKWARD):
        what = f"The recover type {r.name} is not computed"
        with pytest.raises(RuntimeError, match=what):
            gl.get_inds_view(stocks, [qv.CLOSE()], qv.KQueryByIndex(-3, recover_type=r))
        with pytest.raises(RuntimeError, match=what):
            gl.get_inds_view(stocks, [qv.CLOSE()], days[20], recoverType=r)
        with pytest.raises(RuntimeError, match=what):
            stocks[0].getKData(qv.KQueryByIndex(-3, recover_type=r))
    # The default road is unchanged.
    again = gl.get_inds_view(stocks, [qv.CLOSE()], qv.KQueryByIndex(-3, recover_type=R.NO_RECOVER))
    order = ["market_code", "datetime"]
    assert again.sort_values(order, ignore_index=True).equals(
        plain.sort_values(order, ignore_index=True))


def test_init_thread_pool_while_views_run_breaks_none_of_them(market):
    import threading
    days, stocks = market.tradingDays(), market.stocks()
    want = gl.get_inds_view_pyarrow(stocks, [qv.MA(qv.CLOSE(), 3)], qv.KQueryByIndex(0))
    errors, done = [], []
    go = threading.Event()

    def view():
        go.wait()
        try:
            for _ in range(5):
                got = gl.get_inds_view_pyarrow(stocks, [qv.MA(qv.CLOSE(), 3)],
                                               qv.KQueryByIndex(0))
                order = [("market_code", "ascending"), ("datetime", "ascending")]
                # pandas' equals takes NaN for NaN, as Arrow's does not.
                assert got.sort_by(order).to_pandas().equals(want.sort_by(order).to_pandas())
                assert gl.get_market_view_pyarrow(stocks, days[20]).num_rows == 5
            done.append(1)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=view) for _ in range(20)]
    for t in threads:
        t.start()
    go.set()
    # Pools of 1 to 4 workers replace one another while the views run.
    replaced = 0
    while any(t.is_alive() for t in threads) and replaced < 400:
        qv.initThreadPool(1 + replaced % 4)
        replaced += 1
    qv.initThreadPool(3)
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == [] and len(done) == 20
    assert qv.testing.poolWorkerNum() == 3
