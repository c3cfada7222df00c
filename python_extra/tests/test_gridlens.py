"""Tests of the gridlens<major><minor> module: each function's pyarrow table
against one built independently from the host objects, empty inputs, NaN and
Null dates, the function table, the import rules, errors, the interpreter lock
and reading the tables with pandas and polars."""

import importlib
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

from conftest import PYTHON_MODULE_DIR, python_module_name

QV_NAME = python_module_name("quanvex")
GL_NAME = python_module_name("gridlens")
qv = importlib.import_module(QV_NAME)
gl = importlib.import_module(GL_NAME)

NAN = float("nan")
TS = pa.timestamp("ns")
F64 = pa.float64()


def ns(d):
    """The view's value of a Datetime: timestamp() times 1000 in wrapping 64-bit
    arithmetic (a Null date, whose timestamp() is 2**63 - 1, gives -1000)."""
    v = (d.timestamp() * 1000) % 2**64
    return v - 2**64 if v >= 2**63 else v


def table(columns):
    """A table of (name, type, values) columns: nullable fields, no metadata."""
    return pa.Table.from_arrays([pa.array(v, type=t) for _, t, v in columns],
                                schema=pa.schema([pa.field(n, t) for n, t, _ in columns]))


def kline_table(records):
    return table([("datetime", TS, [ns(r.datetime) for r in records]),
                  ("open", F64, [r.openPrice for r in records]),
                  ("high", F64, [r.highPrice for r in records]),
                  ("low", F64, [r.lowPrice for r in records]),
                  ("close", F64, [r.closePrice for r in records]),
                  ("amount", F64, [r.transAmount for r in records]),
                  ("volume", F64, [r.transCount for r in records])])


def dates_table(dates):
    return table([("datetime", TS, [ns(d) for d in dates])])


def timeline_table(records):
    return table([("datetime", TS, [ns(r.datetime) for r in records]),
                  ("price", F64, [r.price for r in records]),
                  ("vol", F64, [r.vol for r in records])])


def trans_table(records):
    return table([("datetime", TS, [ns(r.datetime) for r in records]),
                  ("price", F64, [r.price for r in records]),
                  ("vol", F64, [r.vol for r in records]),
                  ("direct", pa.int32(), [r.direct for r in records])])


WEIGHT_VALUES = ["countAsGift", "countForSell", "priceForSell", "bonus", "increasement",
                 "totalCount", "freeCount", "suogu"]


def weights_table(weights):
    return table([("datetime", TS, [ns(w.datetime()) for w in weights])]
                 + [(name, F64, [getattr(w, name)() for w in weights]) for name in WEIGHT_VALUES])


def trades_table(trades):
    t = list(trades)
    return table([("market_code", pa.utf8(), [r.stock.market_code() for r in t]),
                  ("stock_name", pa.utf8(), [r.stock.name() for r in t]),
                  ("datetime", TS, [ns(r.datetime) for r in t]),
                  ("business", pa.utf8(), [qv.getBusinessName(int(r.business)) for r in t])]
                 + [(n, F64, [getattr(r, n) for r in t])
                    for n in ("planPrice", "realPrice", "goalPrice", "number", "stoploss", "cash")]
                 + [("cost_" + n, F64, [getattr(r.cost, n) for r in t])
                    for n in ("total", "commission", "stamptax", "transferfee", "others")]
                 + [("part_from", pa.utf8(), [qv.getSystemPartName(r.from_) for r in t]),
                    ("remark", pa.utf8(), [r.remark for r in t])])


def round2(x):
    """roundEx(x, 2): halves away from zero."""
    if not math.isfinite(x):
        return x
    return math.copysign(math.floor(abs(x * 100.0) + 0.5), x) / 100.0


def positions_table(positions):
    """The position view worked out in Python; an open position is valued at
    Datetime.now() (the tests fix it), a closed one's percentage is of what it
    cost."""
    now = D.now()
    rows = []
    for p in positions:
        invest = (p.buyMoney - p.sellMoney) + p.totalCost
        if p.cleanDatetime.isNull():
            mv = p.stock.getMarketValue(now, "DAY") * p.number
            profit, base, days, clean = mv - invest, invest, (now - p.takeDatetime).days(), None
        else:
            mv, profit, base = 0.0, p.totalProfit(), p.buyMoney + p.totalCost
            days, clean = (p.cleanDatetime - p.takeDatetime).days(), ns(p.cleanDatetime)
        pct = round2(100.0 * (profit / base)) if base != 0.0 else 0.0
        rows.append(dict(market_code=p.stock.market_code(), stock_name=p.stock.name(),
                         take_time=ns(p.takeDatetime), hold_days=days, hold_number=p.number,
                         invest=invest, market_value=mv, profit=profit, profit_percent=pct,
                         stoploss=p.stoploss, goal_price=p.goalPrice, clean_time=clean,
                         total_number=p.totalNumber, total_cost=p.totalCost,
                         total_risk=p.totalRisk, buy_money=p.buyMoney, sell_money=p.sellMoney))
    types = dict(market_code=pa.utf8(), stock_name=pa.utf8(), take_time=TS,
                 hold_days=pa.int64(), clean_time=TS)
    names = ["market_code", "stock_name", "take_time", "hold_days", "hold_number", "invest",
             "market_value", "profit", "profit_percent", "stoploss", "goal_price", "clean_time",
             "total_number", "total_cost", "total_risk", "buy_money", "sell_money"]
    return table([(n, types.get(n, F64), [r[n] for r in rows]) for n in names])


def indicator_table(ind, with_dates=True):
    """The indicator by position: its first len(ind) dates when it has dates,
    then value1 .. valueN."""
    dates = list(ind.getDatetimeList()) if with_dates else []
    cols = [("datetime", TS, [ns(d) for d in dates[:len(ind)]])] if dates else []
    return table(cols + [(f"value{r + 1}", F64, [ind.get(i, r) for i in range(len(ind))])
                         for r in range(ind.getResultNumber())])


def sample_indicator():
    """Six results over a stock's K data, and so its dates."""
    fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=1, days=30))
    return qv.KDATA()(fx.stocks()[0].getKData(qv.KQueryByIndex(0)))


# Columns that may hold nulls.
NULLABLE = {"clean_time"}


def assert_same_table(got, want):
    """Schema with metadata, and every value: doubles bit for bit (a NaN stays
    that NaN), no nulls but where the view writes them."""
    assert isinstance(got, pa.Table)
    assert got.schema.equals(want.schema, check_metadata=True), f"{got.schema}\n!=\n{want.schema}"
    assert got.schema.metadata is None
    assert all(f.nullable and f.metadata is None for f in got.schema)
    assert got.num_rows == want.num_rows
    for name in want.column_names:
        g, w = got.column(name), want.column(name)
        if name not in NULLABLE:
            assert g.null_count == 0, name
        if pa.types.is_floating(g.type):
            gb = np.asarray(g.to_numpy(), dtype=np.float64).view(np.int64)
            wb = np.asarray(w.to_numpy(), dtype=np.float64).view(np.int64)
            assert np.array_equal(gb, wb), name
        else:
            assert g.equals(w), name


D = qv.Datetime


@pytest.fixture(autouse=True)
def fixed_now():
    """Open positions are valued at Datetime.now(): a fixed one."""
    qv.testing.setFakeNow(D(2020, 3, 2, 15))
    yield
    qv.testing.clearFakeNow()


def trading():
    """A trade manager's records on a fixture market: a closed and an open
    position, and hand-made trades with codes outside the named ones."""
    fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=2, days=30))
    days, (s0, s1) = fx.tradingDays(), fx.stocks()
    tm = qv.TradeManager(days[0], 100000.0)
    tm.buy(days[2], s0, 1000)
    tm.buy(days[3], s1, 100)
    tm.sell(days[5], s0, 400)
    tm.sell(days[8], s0)
    tm.sell(days[9], s1, 100)
    tm.buy(days[11], s1, 100)
    return tm, days


def sample_trades():
    tm, days = trading()
    trades = tm.getTradeList()
    trades.append(tm.sell(days[12], qv.StockManager.instance()["SH600001"], 99999))  # refused
    trades.append(qv.TradeRecord(qv.Stock(), D(), 99, NAN, -0.0, 1e300, NAN,
                                 qv.CostRecord(NAN, 1, 2, 3, NAN), -1.5, NAN, -1, "名称 end"))
    trades.append(qv.TradeRecord(trades[1].stock, D.fromTimestampUTC(1), qv.BUSINESS_BONUS,
                                 cost=qv.CostRecord(0.1, 0.2, 0.3, 0.4, 1.0), from_=qv.PART_SIGNAL))
    trades.append(trades[1])
    return trades


def sample_positions():
    tm, days = trading()
    ps = qv.PositionRecordList(list(tm.getHistoryPositionList()) + list(tm.getPositionList()))
    assert [p.isOpen() for p in ps] == [False, False, True]
    s0 = ps[0].stock
    ps.extend([qv.PositionRecord(s0, days[1], days[5], 0, 1, 2, 100, 1000, 10, 3, 1100),
               qv.PositionRecord(s0, days[1], days[5], 0, 0, 0, 1, 3, 0, 0, 4),
               qv.PositionRecord(s0, days[1], days[5], 0, 0, 0, 0, -0.0, 0, 0, 5),
               qv.PositionRecord(s0, days[1], qv.Datetime(), 2, 0, 0, 2, 50, 0, 0, 50),
               qv.PositionRecord(qv.Stock(), days[1], qv.Datetime(), 10, 0, 0, 10, 8, 0, 0, 0),
               qv.PositionRecord(s0, D(), days[5], 0, NAN, NAN, 0, NAN, 0, 0, 0)])
    return ps


def sample_krecords():
    """Unsorted, with a duplicate, NaN values, a Null date, the first microsecond
    after the epoch and a date before it."""
    return [qv.KRecord(D(2024, 3, 5), 10.5, 11.25, 10.0, 11.0, 123456.78, 9900),
            qv.KRecord(D(2024, 3, 4, 9, 31), 10.0, 10.5, 9.5, 10.25, 1e12, 1e9),
            qv.KRecord(D(2024, 3, 5), 10.5, 11.25, 10.0, 11.0, 123456.78, 9900),
            qv.KRecord(D(), NAN, NAN, NAN, NAN, NAN, NAN),
            qv.KRecord(D.fromTimestampUTC(1), -1.0, 0.0, -0.0, 1e-300, 0, 1),
            qv.KRecord(D(1969, 12, 31, 23, 59, 59), 1, 2, 3, 4, 5, 6)]


CASES = {
    # function: (host input from Python records, independent table)
    "krecords_to_pa": (lambda: qv.KRecordList(sample_krecords()),
                       lambda x: kline_table(list(x))),
    "kdata_to_pa": (lambda: qv.KData.fromRecords(qv.KRecordList(sample_krecords()),
                                                 qv.Stock("SH", "600000", "PF Bank"),
                                                 qv.KQueryByIndex(0)),
                    lambda x: kline_table(list(x))),
    "dates_to_pa": (lambda: qv.DatetimeList([D(2024, 2, 29, 13, 1, 2, 3, 4), D(1970, 1, 1),
                                             D.fromTimestampUTC(1), D(), D(1969, 12, 31),
                                             D(2024, 2, 29, 13, 1, 2, 3, 4)]),
                    lambda x: dates_table(list(x))),
    "timeline_to_pa": (lambda: qv.TimeLineList([qv.TimeLineRecord(D(2024, 3, 5, 9, 31), 10.5, 300),
                                                qv.TimeLineRecord(D(2024, 3, 5, 9, 30), NAN, 0),
                                                qv.TimeLineRecord(D(), 1.0, NAN)]),
                       lambda x: timeline_table(list(x))),
    "translist_to_pa": (lambda: qv.TransList([
        qv.TransRecord(D(2024, 3, 5, 9, 30, 1), 10.5, 300, qv.TransRecord.SELL),
        qv.TransRecord(D(2024, 3, 5, 9, 30, 0), NAN, 100, qv.TransRecord.BUY),
        qv.TransRecord(D(2024, 3, 5, 9, 30, 2), 10.0, NAN, qv.TransRecord.AUCTION),
        qv.TransRecord(D(), 1, 2, 255), qv.TransRecord(D(2024, 3, 5), 1, 2, -7),
        qv.TransRecord(D(2024, 3, 5), 1, 2, 2**31 - 1), qv.TransRecord(D(2024, 3, 5), 1, 2, -2**31)]),
        lambda x: trans_table(list(x))),
    "weights_to_pa": (lambda: qv.StockWeightList([
        qv.StockWeight(D(2023, 6, 1), 1.5, 0.3, 8.88, 0.25, 0.1, 1e10, 5e9, 0.0),
        qv.StockWeight(D(2021, 6, 1), NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN),
        qv.StockWeight(D(), 0, 0, 0, 0, 0, 123456789.0, 98765432.0, 1)]),
        lambda x: weights_table(list(x))),
    "trades_to_pa": (sample_trades, trades_table),
    "positions_to_pa": (sample_positions, positions_table),
    "indicator_to_pa": (sample_indicator, indicator_table),
    "indicator_value_to_pa": (lambda: qv.MA(qv.CLOSE(), 5)(sample_indicator().getContext()),
                              lambda x: indicator_table(x, with_dates=False)),
}

EMPTY = {
    "krecords_to_pa": (qv.KRecordList, lambda: kline_table([])),
    "kdata_to_pa": (qv.KData, lambda: kline_table([])),
    "dates_to_pa": (qv.DatetimeList, lambda: dates_table([])),
    "timeline_to_pa": (qv.TimeLineList, lambda: timeline_table([])),
    "translist_to_pa": (qv.TransList, lambda: trans_table([])),
    "weights_to_pa": (qv.StockWeightList, lambda: weights_table([])),
    "trades_to_pa": (qv.TradeRecordList, lambda: trades_table([])),
    "positions_to_pa": (qv.PositionRecordList, lambda: positions_table([])),
    "indicator_to_pa": (qv.Indicator, lambda: indicator_table(qv.Indicator())),
    "indicator_value_to_pa": (qv.Indicator, lambda: indicator_table(qv.Indicator())),
}

DOCS = {
    "krecords_to_pa": ("KRecordList", "Convert the KRecordList to a pyarrow.Table object"),
    "timeline_to_pa": ("TimeLineList", "Convert the time-line records to a pyarrow.Table object"),
    "translist_to_pa": ("TransList", "Convert the transaction records to a pyarrow.Table object"),
    "weights_to_pa": ("StockWeightList", "Convert the stock weight (ex-rights/ex-dividend) "
                      "records to a pyarrow.Table object"),
    "dates_to_pa": ("DatetimeList", "Convert the Datetime list to a pyarrow.Table object"),
    "trades_to_pa": ("TradeRecordList", "Convert the trade records to a pyarrow.Table object"),
    "positions_to_pa": ("PositionRecordList",
                        "Convert the position records to a pyarrow.Table object"),
    "kdata_to_pa": ("KData", "Convert the KData to a pyarrow.Table object"),
    "indicator_to_pa": ("Indicator", "Convert the Indicator to a pyarrow.Table object"),
    "indicator_value_to_pa": ("Indicator", "Convert the Indicator to a pyarrow.Table object, "
                              "containing the values only, without the date/time information"),
}

# The functions that take stocks (test_gridlens_views.py).
STOCK_FUNCTIONS = ["get_inds_view", "get_inds_view_pyarrow", "get_market_view",
                   "get_market_view_pyarrow"]


@pytest.mark.parametrize("name", sorted(CASES))
def test_each_function_gives_the_rows_of_its_input(name):
    make, expected = CASES[name]
    value = make()
    got = getattr(gl, name)(value)
    assert_same_table(got, expected(value))
    # The input is read in place and left as it was.
    assert_same_table(getattr(gl, name)(value), expected(value))


def test_null_dates_and_nan_arrive_as_values():
    t = gl.krecords_to_pa(qv.KRecordList(sample_krecords()))
    assert t.column("datetime")[3].value == -1000
    assert t.column("datetime")[4].value == 1000
    assert np.isnan(t.column("close").to_numpy()[3])
    assert all(t.column(i).null_count == 0 for i in range(t.num_columns))


@pytest.mark.parametrize("name", sorted(EMPTY))
def test_empty_inputs_give_the_full_schema_and_no_rows(name):
    make, expected = EMPTY[name]
    got = getattr(gl, name)(make())
    assert got.num_rows == 0
    assert_same_table(got, expected())


def test_trade_and_position_titles_are_translated():
    trades, positions = sample_trades(), sample_positions()
    qv.testing.setTranslations({"market_code": "{{code}}", "cost_others": "其他",
                                "profit_percent": "a}}b"})
    try:
        t, p = gl.trades_to_pa(trades), gl.positions_to_pa(positions)
        assert t.column_names[0] == "{code}" and t.column_names[14] == "其他"
        assert p.column_names[0] == "{code}" and p.column_names[8] == "a}b"
        qv.testing.setTranslations({"remark": "{}"})
        with pytest.raises(RuntimeError):
            gl.trades_to_pa(trades)
        assert gl.positions_to_pa(positions).num_rows == len(positions)
    finally:
        qv.testing.setTranslations({})


def test_position_figures():
    ps = sample_positions()
    t = gl.positions_to_pa(ps).to_pandas()
    closed, held = t.iloc[0], t.iloc[2]
    assert closed["market_value"] == 0.0 and closed["profit"] == ps[0].totalProfit()
    assert closed["profit_percent"] == round2(
        100 * ps[0].totalProfit() / (ps[0].buyMoney + ps[0].totalCost))
    assert pd_isnull(closed["clean_time"]) is False and pd_isnull(held["clean_time"]) is True
    assert held["market_value"] == ps[2].stock.getMarketValue(D.now(), "DAY") * ps[2].number
    assert held["market_value"] > 0
    pct = t["profit_percent"].tolist()
    assert pct[3:7] == [round2(100 * 90 / 1010), 33.33, 0.0, 0.0]
    assert pct[7] == -100.0
    assert math.isnan(pct[8])
    assert t["clean_time"].isna().sum() == 3


def pd_isnull(x):
    import pandas
    return bool(pandas.isnull(x))


def test_kdata_and_its_records_give_equal_tables():
    recs = qv.KRecordList(sample_krecords())
    assert_same_table(gl.kdata_to_pa(qv.KData.fromRecords(recs)), gl.krecords_to_pa(recs))


def test_function_table():
    assert gl.__doc__ is None
    public = sorted(n for n in dir(gl) if not n.startswith("_"))
    assert public == sorted(list(DOCS) + STOCK_FUNCTIONS)
    assert len(public) == 14
    for name, (arg_type, doc) in DOCS.items():
        text = getattr(gl, name).__doc__
        assert text.startswith(f"{name}(arg0: {QV_NAME}.{arg_type}) -> object\n"), text
        assert doc in text


@pytest.mark.parametrize("name", sorted(DOCS))
def test_wrong_arguments_raise_type_error_naming_function_and_argument(name):
    make = CASES[name][0]
    arg_type = DOCS[name][0]
    for args, kwargs in [((5,), {}), ((None,), {}), ((list(make()),), {}), ((), {}),
                         ((make(), make()), {}), ((), {"arg0": make()})]:
        with pytest.raises(TypeError) as err:
            getattr(gl, name)(*args, **kwargs)
        text = str(err.value)
        assert text.startswith(f"{name}(): incompatible function arguments"), text
        assert f"arg0: {QV_NAME}.{arg_type}" in text, text


def test_reimport_gives_the_same_module():
    del sys.modules[GL_NAME]
    try:
        again = importlib.import_module(GL_NAME)
        assert again is gl
    finally:
        sys.modules[GL_NAME] = gl


def run_python(code, env=None):
    """Runs code in a fresh interpreter with the modules on its path."""
    full_env = dict(os.environ, PYTHONPATH=str(PYTHON_MODULE_DIR), **(env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=120)


def test_import_before_the_host_module_is_a_clear_import_error():
    r = run_python(f"""
        import importlib
        try:
            import {GL_NAME}
        except ImportError as e:
            print("ImportError:", e)
        import {QV_NAME}, {GL_NAME}
        print(sorted(n for n in dir({GL_NAME}) if n.endswith("_pa")))
        """)
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    assert first == (f"ImportError: {GL_NAME} needs the host types (Datetime, KQuery, "
                     f"KQuery.RecoverType, Stock, StockList, Block, StockManager, Indicator, "
                     f"KData, KRecordList, DatetimeList, TimeLineList, TransList, "
                     f"StockWeightList, TradeRecordList, PositionRecordList) of the host's "
                     f"module: import {QV_NAME} before {GL_NAME}")
    assert second == str(sorted(DOCS))


def test_view_exception_reaches_python_with_its_text():
    # Arrow's default pool on the system allocator, and an address-space limit
    # that leaves room for one and a half of the 32 MiB columns.
    r = run_python(f"""
        import resource
        import {QV_NAME} as qv, {GL_NAME} as gl
        k = qv.KData.fromRecords(qv.testing.syntheticKRecords(4 << 20))
        small = qv.KData.fromRecords(qv.testing.syntheticKRecords(3))
        gl.kdata_to_pa(small)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 20) * 12, hard))
        try:
            gl.kdata_to_pa(k)
        except RuntimeError as e:
            print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(gl.kdata_to_pa(small).num_rows)
        """, env={"ARROW_DEFAULT_MEMORY_POOL": "system"})
    if "sanitizer" in r.stderr.lower():
        pytest.skip("a sanitizer build reserves more address space than any limit leaves")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("RuntimeError QVX_ASSERT(open_builder.Reserve(total).ok()) "
                               "[qvx::getKDataView] (python_extra/arrow_views.cpp:"), lines
    assert lines[1] == "3"


def test_the_lock_is_released_while_the_view_runs():
    k = qv.KData.fromRecords(qv.testing.syntheticKRecords(1_000_000))
    gl.kdata_to_pa(k)  # memory touched once
    interval = sys.getswitchinterval()
    # With a long switch interval the worker keeps the lock until it lets it
    # go itself, so the main thread runs again only when the call releases it.
    sys.setswitchinterval(5.0)
    try:
        for _ in range(3):
            started = threading.Event()
            times = {}

            def worker():
                started.set()
                times["start"] = time.perf_counter()
                gl.kdata_to_pa(k)
                times["end"] = time.perf_counter()

            th = threading.Thread(target=worker)
            th.start()
            started.wait()
            woke = time.perf_counter()
            still_running = "end" not in times
            th.join()
            if still_running and woke - times["start"] < 0.5 * (times["end"] - times["start"]):
                break
        else:
            pytest.fail(f"the main thread ran only at {woke - times['start']:.4f} s of a "
                        f"{times['end'] - times['start']:.4f} s call")
    finally:
        sys.setswitchinterval(interval)


def test_pandas_and_polars_read_naive_nanosecond_timestamps():
    polars = pytest.importorskip("polars")
    recs = qv.KRecordList([qv.KRecord(D(2024, 3, 5, 9, 31, 2, 3, 4), 1, 2, 0.5, 1.5, 10, 20),
                           qv.KRecord(D(1969, 12, 31), NAN, 2, 3, 4, 5, 6)])
    t = gl.krecords_to_pa(recs)
    assert t.schema.field("datetime").type == pa.timestamp("ns")

    df = t.to_pandas()
    assert str(df["datetime"].dtype) == "datetime64[ns]"
    assert df["datetime"].dt.tz is None
    assert df["datetime"].iloc[0].value == ns(recs[0].datetime)
    assert df["datetime"].iloc[0].isoformat() == "2024-03-05T09:31:02.003004"

    pl = polars.from_arrow(t)
    assert pl.schema["datetime"] == polars.Datetime("ns", None)
    assert pl.columns == t.column_names
    assert pl["datetime"].cast(polars.Int64).to_list() == [ns(r.datetime) for r in recs]
    assert pl["open"].is_nan().to_list() == [False, True]
    assert pl["close"].to_list() == [1.5, 4.0]
    for name, (make, _) in CASES.items():
        got = getattr(gl, name)(make())
        frame = polars.from_arrow(got)
        assert frame.shape == (got.num_rows, got.num_columns), name
        for col in got.schema:
            if col.type == TS:
                assert frame.schema[col.name] == polars.Datetime("ns", None), name
