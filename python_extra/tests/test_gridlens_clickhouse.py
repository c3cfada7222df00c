"""A market read from ClickHouse through the ledgerlink plug-in, in Python: the
K data of a stock through kdata_to_pa into pandas equals the rows that
clickhouse-client returns; the market view answers days without a view as in
memory; after the documented start-up (StockManager.init, in a fresh
interpreter) the market view's figures equal those worked out from the stored
weights and finance reports, and the views over several stocks run with
nothing on stderr. Runs against the private server of
scripts/with-clickhouse.sh (QVX_CH_HOST, QVX_CH_PORT)."""

import importlib
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from conftest import PYTHON_MODULE_DIR, ROOT, python_module_name

qv = importlib.import_module(python_module_name("quanvex"))
gl = importlib.import_module(python_module_name("gridlens"))
sys.path.insert(0, str(ROOT / "common_clickhouse" / "testing"))
import base_tables  # noqa: E402

HOST = os.environ.get("QVX_CH_HOST")
PORT = os.environ.get("QVX_CH_PORT")
pytestmark = pytest.mark.skipif(
    not (HOST and PORT),
    reason="QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")

BASE_TABLES = base_tables.MARKET_TABLES
FIGURE_TABLES = base_tables.FIGURE_TABLES
DAY_K = ("CREATE TABLE {db}.day_k (market String, code String, date DateTime, open UInt32, "
         "high UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) "
         "ENGINE = MergeTree PARTITION BY market ORDER BY (market, code, date)")


def clickhouse(sql):
    r = subprocess.run(["clickhouse-client", "--host", HOST, "--port", PORT, "--query", sql],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"{sql}\n{r.stderr}"
    return r.stdout


@pytest.fixture
def market():
    base_db, data_db = f"qvx_py_base_{os.getpid()}", f"qvx_py_data_{os.getpid()}"
    for db in (base_db, data_db):
        clickhouse(f"DROP DATABASE IF EXISTS {db}")
        clickhouse(f"CREATE DATABASE {db}")
    # Every table that a load reads: a load that can not read one fails.
    for ddl in BASE_TABLES + FIGURE_TABLES:
        clickhouse(ddl.format(db=base_db))
    clickhouse(DAY_K.format(db=data_db))
    clickhouse(f"INSERT INTO {base_db}.market VALUES "
               "('SH', 'Shanghai', 'SSE', '000001', 20240105, 930, 1130, 1300, 1500)")
    clickhouse(f"INSERT INTO {base_db}.stocktypeinfo VALUES "
               "(1, 2, 0.01, 0.01, 100, 1000000, 'A shares'), (2, 2, 0.01, 0.01, 100, 1000000, 'Index')")
    clickhouse(f"INSERT INTO {base_db}.stock VALUES "
               "('SH', '000001', 'SSE Composite', 2, 1, 19901219, 99999999), "
               "('SH', '600000', 'PF Bank', 1, 1, 19991110, 99999999)")
    # Day bars from 2024-01-02, prices in thousandths, amount in ten-thousandths,
    # volume in thousandths; uneven values so that every column is checked.
    for code, n in (("000001", 40), ("600000", 37)):
        clickhouse(
            f"INSERT INTO {data_db}.day_k SELECT 'SH', '{code}', "
            f"toDateTime(1704153600 + number * 86400), 10000 + number * 17, "
            f"10100 + number * 19, 9900 + number * 13, 10050 + (number * 7919) % 211, "
            f"123456789 + number * 99991, 5000000 + number * 1237 "
            f"FROM system.numbers LIMIT {n}")
    sm = qv.StockManager.instance()
    sm.reset()
    yield sm, base_db, data_db
    sm.reset()
    for db in (base_db, data_db):
        clickhouse(f"DROP DATABASE IF EXISTS {db}")


def load_through_ledgerlink(sm, base_db, data_db):
    """The stock manager loaded by ledgerlink's base-information and K-data
    drivers from the two databases."""
    plugin = qv.getDataDriverPlugin("ledgerlink")
    settings = {"host": HOST, "port": PORT}
    base = plugin.getBaseInfoDriver()
    assert base.init({**settings, "db": base_db})
    kdata_driver = plugin.getKDataDriver()
    assert kdata_driver.init({**settings, "db": data_db})
    sm.loadData(base, None, kdata_driver)


def test_kdata_from_ledgerlink_to_pandas_equals_clickhouse_client(market):
    sm, base_db, data_db = market
    load_through_ledgerlink(sm, base_db, data_db)
    assert sm.dataReady() and len(sm) == 2
    stock = sm["SH600000"]
    assert stock.name() == "PF Bank"

    df = gl.kdata_to_pa(stock.getKData(qv.KQueryByIndex(0))).to_pandas()

    rows = [line.split("\t") for line in clickhouse(
        f"SELECT toUInt32(date), open, high, low, close, amount, volume FROM {data_db}.day_k "
        f"WHERE market = 'SH' AND code = '600000' ORDER BY date FORMAT TabSeparated").splitlines()]
    raw = np.array(rows, dtype=np.int64)
    want = pd.DataFrame({
        "datetime": pd.to_datetime(raw[:, 0], unit="s").astype("datetime64[ns]"),
        "open": raw[:, 1] / 1000.0, "high": raw[:, 2] / 1000.0, "low": raw[:, 3] / 1000.0,
        "close": raw[:, 4] / 1000.0, "amount": raw[:, 5] / 10000.0, "volume": raw[:, 6] / 1000.0,
    })
    assert len(df) == 37
    pd.testing.assert_frame_equal(df, want, check_exact=True)
    assert df["datetime"].iloc[0] == pd.Timestamp("2024-01-02")

    # A date range and the market's calendar come through the same driver.
    week = stock.getKData(qv.KQueryByDate(qv.Datetime(2024, 1, 8), qv.Datetime(2024, 1, 13)))
    part = gl.kdata_to_pa(week).to_pandas()
    pd.testing.assert_frame_equal(part, want.iloc[6:11].reset_index(drop=True), check_exact=True)
    dates = gl.dates_to_pa(sm.getTradingCalendar(qv.KQueryByIndex(-3))).to_pandas()
    assert list(dates["datetime"]) == list(pd.date_range("2024-02-08", periods=3))


# The weights and finance reports of a market in ClickHouse, as the
# base-information driver reads them.
VIEW_DAY = pd.Timestamp("2024-01-22")  # day bar 20 of the market fixture

# A share count of 0 leaves the count before it in force; a weight dated on
# the view's day counts, one after it does not. A report counts from its file
# date on (the view's day included), whatever its report date.
WEIGHT_ROWS = [  # market, code, date, the eight stored figures
    ("SH", "600000", 20231201, 10000, 0, 0, 1500, 0, 2.0e9, 1.5e9, 0),
    ("SH", "600000", 20240115, 0, 20000, 4500, 0, 30000, 2.5e9, 0, 0),
    ("SH", "600000", 20240201, 0, 0, 0, 0, 0, 3.0e9, 2.9e9, 0),
    ("SH", "600036", 20230601, 0, 0, 0, 0, 0, 8.0e9, 6.0e9, 0),
    ("SH", "600036", 20240122, 0, 0, 0, 0, 0, 8.5e9, 6.25e9, 0),
]
FINANCE_ROWS = [  # market, code, file date, report date, values
    ("SH", "600000", 20231030, 20230930, [0.75, 1.0, 2.0, 9.5]),
    ("SH", "600000", 20240125, 20231231, [1.1, 1.0, 2.0, 9.9]),
    ("SH", "600036", 20230830, 20230630, [0.4, 0.0, 0.0, 5.0]),
    ("SH", "600036", 20240122, 20230930, [0.6125, 0.0, 0.0, 6.5]),
]


@pytest.fixture
def figure_market(market):
    """The market fixture with a third stock, weights and finance reports."""
    sm, base_db, data_db = market
    clickhouse(f"INSERT INTO {base_db}.stock VALUES "
               "('SH', '600036', 'CM Bank', 1, 1, 20020409, 99999999)")
    clickhouse(
        f"INSERT INTO {data_db}.day_k SELECT 'SH', '600036', "
        f"toDateTime(1704153600 + number * 86400), 30000 + number * 23, 30200 + number * 29, "
        f"29900 + number * 11, 30050 + (number * 4211) % 307, 223456789 + number * 7919, "
        f"8000000 + number * 3571 FROM system.numbers LIMIT 30")
    clickhouse(f"INSERT INTO {base_db}.stkweight VALUES "
               + ", ".join(f"('{m}', '{c}', {d}, {', '.join(repr(float(v)) for v in rest)})"
                           for m, c, d, *rest in WEIGHT_ROWS))
    for m, c, filed, report, values in FINANCE_ROWS:
        blob = np.array(values, dtype="<f4").tobytes().hex()
        clickhouse(f"INSERT INTO {base_db}.historyfinance SELECT '{m}', '{c}', {filed}, {report}, "
                   f"unhex('{blob}')")
    yield sm, base_db, data_db


def rows_of(sql):
    return [line.split("\t") for line in clickhouse(sql + " FORMAT TabSeparated").splitlines()]


def expected_figures(base_db, data_db):
    """pe, pb, turnover and the market caps of the view's day, from the rows
    the server holds, read back with clickhouse-client."""
    bars = pd.DataFrame(rows_of(
        f"SELECT concat(market, code), toUInt32(date), close, volume FROM {data_db}.day_k"),
        columns=["market_code", "date", "close", "volume"])
    bars["date"] = pd.to_datetime(bars["date"].astype(np.int64), unit="s")
    bars["close"] = bars["close"].astype(np.int64) / 1000.0
    bars["volume"] = bars["volume"].astype(np.int64) / 1000.0
    day = bars[bars["date"] == VIEW_DAY].set_index("market_code").sort_index()

    weights = pd.DataFrame(rows_of(
        f"SELECT concat(market, code), date, totalCount, freeCount FROM {base_db}.stkweight "
        f"ORDER BY market, code, date"), columns=["market_code", "date", "total", "free"])
    finance = pd.DataFrame(rows_of(
        f"SELECT concat(market, code), file_date, report_date, hex(values) "
        f"FROM {base_db}.historyfinance"), columns=["market_code", "file", "report", "values"])
    out = {}
    for code, bar in day.iterrows():
        total = free = np.nan
        for _, w in weights[weights["market_code"] == code].iterrows():
            if pd.Timestamp(w["date"]) <= VIEW_DAY:
                total = float(w["total"]) if float(w["total"]) != 0 else total
                free = float(w["free"]) if float(w["free"]) != 0 else free
        filed = finance[(finance["market_code"] == code)
                        & (pd.to_datetime(finance["file"]) <= VIEW_DAY)]
        pe = pb = np.nan
        if len(filed):
            last = filed.sort_values("file").iloc[-1]
            values = np.frombuffer(bytes.fromhex(last["values"]), dtype="<f4").astype(float)
            month = pd.Timestamp(last["report"]).month
            pe = bar["close"] / (values[0] * 12.0 / month)
            pb = bar["close"] / values[3]
        out[code] = {"close": bar["close"], "turnover": bar["volume"] / free * 100.0,
                     "total_market_cap": total * bar["close"],
                     "circulating_market_cap": free * bar["close"], "pe": pe, "pb": pb}
    return pd.DataFrame.from_dict(out, orient="index")


def run_documented(script, base_db, data_db):
    """script in a fresh interpreter after the documented set-up (init with
    settings, no test hook); its pickled result, and its stderr."""
    prologue = (
        f"import pickle, sys, {python_module_name('quanvex')} as qv, "
        f"{python_module_name('gridlens')} as gl\n"
        f"cfg = {{'type': 'ledgerlink', 'host': {HOST!r}, 'port': {PORT!r}}}\n"
        f"sm = qv.StockManager.instance()\n"
        f"sm.init({{**cfg, 'db': {base_db!r}}}, None, {{**cfg, 'db': {data_db!r}}})\n")
    r = subprocess.run([sys.executable, "-c", prologue + script], capture_output=True,
                       env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)}, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return pickle.loads(r.stdout), r.stderr.decode()


def test_market_view_over_a_clickhouse_market_shows_the_stored_weights_and_reports(
        figure_market):
    sm, base_db, data_db = figure_market
    (view, weights), stderr = run_documented(
        "view = gl.get_market_view(sm.getStockList(), qv.Datetime(2024, 1, 22))\n"
        "weights = gl.weights_to_pa(sm['SH600000'].getWeight()).to_pandas()\n"
        "sys.stdout.buffer.write(pickle.dumps((view, weights)))\n", base_db, data_db)
    assert stderr == ""

    want = expected_figures(base_db, data_db)
    assert sorted(view["market_code"]) == ["SH000001", "SH600000", "SH600036"]
    got = view.set_index("market_code").sort_index()[list(want.columns)]
    assert list(got.index) == list(want.index)
    pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-12, check_names=False)
    # Each figure is there for the two stocks with rows, and NaN for the index.
    assert got.loc[["SH600000", "SH600036"]].notna().all().all()
    assert got.loc["SH000001", ["turnover", "pe", "pb"]].isna().all()

    stored = pd.DataFrame(rows_of(
        f"SELECT date, countAsGift / 10000, countForSell / 10000, priceForSell / 1000, "
        f"bonus / 1000, countOfIncreasement / 10000, totalCount, freeCount, suogu "
        f"FROM {base_db}.stkweight WHERE code = '600000' ORDER BY date"))
    assert list(weights["datetime"]) == list(pd.to_datetime(stored[0]))
    np.testing.assert_array_equal(weights.iloc[:, 1:].to_numpy(),
                                  stored.iloc[:, 1:].astype(float).to_numpy())


def test_indicators_view_over_several_clickhouse_stocks_after_the_documented_set_up(
        figure_market):
    sm, base_db, data_db = figure_market
    view, stderr = run_documented(
        "q = qv.KQueryByDate(qv.Datetime(2024, 1, 20), qv.Datetime(2024, 1, 23))\n"
        "v = gl.get_inds_view(sm.getStockList(), [qv.CLOSE()], q)\n"
        "sys.stdout.buffer.write(pickle.dumps(v))\n", base_db, data_db)
    assert stderr == ""
    closes = pd.DataFrame(rows_of(
        f"SELECT concat(market, code), toUInt32(date), close FROM {data_db}.day_k "
        f"WHERE date >= toDateTime('2024-01-20 00:00:00') "
        f"AND date < toDateTime('2024-01-23 00:00:00') ORDER BY market, code, date"),
        columns=["market_code", "datetime", "CLOSE"])
    closes["datetime"] = pd.to_datetime(closes["datetime"].astype(np.int64), unit="s")
    closes["CLOSE"] = closes["CLOSE"].astype(np.int64) / 1000.0
    got = view.sort_values(["market_code", "datetime"]).reset_index(drop=True)
    assert len(closes) == 9
    pd.testing.assert_frame_equal(got[["market_code", "datetime", "CLOSE"]], closes,
                                  check_dtype=False, check_exact=True)


def test_market_view_on_days_without_a_view_from_ledgerlink(market):
    """On a ClickHouse market the market view answers as in memory: a day the
    index has no bar for (before the first, after the last) logs "Unknown
    error!" and gives no rows; a day the stock has no bar for gives no rows
    and logs nothing; a trading day gives the stock's row from its bars."""
    sm, base_db, data_db = market
    # A market as the importer leaves it, with the (empty) tables that the
    # base-information driver reads weights and finance reports from.
    load_through_ledgerlink(sm, base_db, data_db)
    stock = sm["SH600000"]  # bars 2024-01-02 .. 2024-02-07, the index's to 2024-02-10

    cases = [
        (qv.Datetime(2024, 1, 1), 0, ["Unknown error!"]),
        (qv.Datetime(2024, 2, 11), 0, ["Unknown error!"]),
        (qv.Datetime(2024, 3, 1), 0, ["Unknown error!"]),
        (qv.Datetime(2024, 1, 2), 0, ["At least 2 trading days are required!"]),
        (qv.Datetime(2024, 2, 9), 0, []),
        (qv.Datetime(2024, 1, 10), 1, []),
    ]
    for date, rows, messages in cases:
        log = qv.testing.LogCapture()
        try:
            view = gl.get_market_view_pyarrow([stock], date, "SH")
            records = [r["message"] for r in log.records() if r["level"] in ("error", "warning")]
        finally:
            log.close()
        assert (view.num_rows, records) == (rows, messages), str(date)

    view = gl.get_market_view([stock], qv.Datetime(2024, 1, 10), "SH")
    bars = gl.kdata_to_pa(stock.getKData(qv.KQueryByDate(
        qv.Datetime(2024, 1, 9), qv.Datetime(2024, 1, 11)))).to_pandas()
    row = view.iloc[0]
    assert row["date"] == pd.Timestamp("2024-01-10")
    assert (row["open"], row["close"], row["yesterday_close"]) == (
        bars["open"][1], bars["close"][1], bars["close"][0])


def test_init_whose_base_settings_can_not_be_read_raises_and_keeps_the_market(market):
    sm, base_db, data_db = market
    cfg = {"type": "ledgerlink", "host": HOST, "port": PORT}
    sm.init({**cfg, "db": base_db}, None, {**cfg, "db": data_db})
    assert len(sm) == 2
    query = qv.KQueryByIndex(-3)
    before = gl.get_inds_view(sm.getStockList(), [qv.CLOSE()], query)
    import socket
    with socket.socket() as s:  # a port that nothing listens on once closed
        s.bind(("127.0.0.1", 0))
        closed = str(s.getsockname()[1])
    for key, value in (("db", "qvx_no_such_database"), ("pwd", "not the password"),
                       ("port", closed)):
        with pytest.raises(RuntimeError, match="The base information could not be read through "
                                               "the clickhouse driver"):
            # A refused connect is tried again for a second.
            sm.init({**cfg, "db": base_db, key: value, "connect_timeout": "1"}, None,
                    {**cfg, "db": data_db})
        assert sm.dataReady() and len(sm) == 2, key
        assert sm["SH600000"].name() == "PF Bank"
        assert len(sm.getTradingCalendar(qv.KQueryByIndex(0))) == 40
        pd.testing.assert_frame_equal(gl.get_inds_view(sm.getStockList(), [qv.CLOSE()], query),
                                      before)


def test_views_before_any_init_and_after_a_failed_one_raise_within_a_second(market):
    _, base_db, data_db = market
    script = f"""
import pickle, socket, sys, time
import {python_module_name('quanvex')} as qv, {python_module_name('gridlens')} as gl
calls = {{
    "query mode": lambda: gl.get_inds_view([], [qv.MA(qv.CLOSE(), 5)], qv.KQueryByIndex(-3)),
    "date mode": lambda: gl.get_inds_view([], [qv.CLOSE()], qv.Datetime(2024, 1, 22)),
    "market view": lambda: gl.get_market_view([], qv.Datetime(2024, 1, 22)),
    "market view, last day": lambda: gl.get_market_view([]),
    "market view, last day, pyarrow": lambda: gl.get_market_view_pyarrow([], market="SH"),
    "wait": lambda: qv.StockManager.instance().waitDataReady(),
}}
def outcomes():
    out = {{}}
    for name, call in calls.items():
        start = time.monotonic()
        try:
            call()
            out[name] = ("returned", time.monotonic() - start)
        except RuntimeError as e:
            out[name] = (str(e), time.monotonic() - start)
    return out
before = outcomes()
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    closed = str(s.getsockname()[1])
cfg = {{"type": "ledgerlink", "host": {HOST!r}}}
try:
    qv.StockManager.instance().init({{**cfg, "port": closed, "db": {base_db!r},
                                     "connect_timeout": "1"}}, None,
                                    {{**cfg, "port": {PORT!r}, "db": {data_db!r}}})
    failed = "init returned"
except RuntimeError as e:
    failed = str(e)
sys.stdout.buffer.write(pickle.dumps((before, failed, outcomes())))
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)})
    assert r.returncode == 0, r.stderr.decode()
    before, failed, after = pickle.loads(r.stdout)
    assert "The base information could not be read" in failed
    for name in before:
        text, seconds = before[name]
        assert "No market data are loaded and no load is under way: call StockManager.init" \
            in text, name
        assert seconds < 1.0, name
        text, seconds = after[name]
        assert "the last load failed: " in text and "call StockManager.init again!" in text, name
        assert seconds < 1.0, name


def test_init_names_a_missing_database_or_table_and_the_step_that_makes_it(market):
    """A fresh server (neither database), one after the set-up command only
    (no K-data database yet), and a base-information database that lacks a
    table: init says which is missing and what makes it."""
    sm, base_db, data_db = market
    cfg = {"type": "ledgerlink", "host": HOST, "port": PORT}
    none_base, none_data = f"qvx_py_none_base_{os.getpid()}", f"qvx_py_none_data_{os.getpid()}"
    make_base = "common_clickhouse/sql/base_schema.sql makes the base-information database"
    make_data = "bulkferry's setConfig makes the K-data database"
    cases = [
        ("a fresh server", none_base, none_data, f"the server has no database {none_data}",
         (make_base, make_data)),
        ("the set-up command only", base_db, none_data, f"the server has no database {none_data}",
         (make_data,)),
        ("no base-information database", none_base, data_db,
         f"the server has no database {none_base}", (make_base,)),
    ]
    for what, base, data, named, steps in cases:
        with pytest.raises(RuntimeError) as raised:
            sm.init({**cfg, "db": base}, None, {**cfg, "db": data})
        text = str(raised.value)
        assert named in text, (what, text)
        for step in steps:
            assert step in text, (what, text)
        assert "Your own market in ClickHouse" in text, (what, text)
        assert not sm.dataReady() and len(sm) == 0
    clickhouse(f"DROP TABLE {base_db}.zh_bond10")
    with pytest.raises(RuntimeError) as raised:
        sm.init({**cfg, "db": base_db}, None, {**cfg, "db": data_db})
    text = str(raised.value)
    assert f"the base-information table {base_db}.zh_bond10 is missing: " in text, text
    assert "clickhouse-client --multiquery < common_clickhouse/sql/base_schema.sql" in text, text


class SilentServer:
    """A loopback listener that takes links and never answers, holding
    them open until it is closed (which ends every read that waits on it)."""

    def __init__(self):
        import socket
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = str(self.listener.getsockname()[1])
        self.links = []
        self.threads = []
        self.taken = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                link, _ = self.listener.accept()
            except OSError:
                return
            self.links.append(link)
            self._took(link)
            self.taken.set()

    def _took(self, link):
        """What is done with a new link: nothing, here."""

    def close(self):
        import socket
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for link in self.links:
            try:
                link.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            link.close()
        for thread in [self.thread] + self.threads:
            thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HeldRelay(SilentServer):
    """A loopback relay to the test server that holds every byte, both ways,
    until release() (a load that is slow for as long as the test wants);
    close() ends every link."""

    def __init__(self):
        import threading
        self.released = threading.Event()
        self.closing = False
        super().__init__()

    def _took(self, link):
        import socket
        import threading
        upstream = socket.create_connection((HOST, int(PORT)))
        self.links.append(upstream)
        for source, sink in ((link, upstream), (upstream, link)):
            pump = threading.Thread(target=self._pump, args=(source, sink), daemon=True)
            self.threads.append(pump)
            pump.start()

    def _pump(self, source, sink):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            self.released.wait()
            if not data or self.closing:
                return
            try:
                sink.sendall(data)
            except OSError:
                return

    def release(self):
        self.released.set()

    def close(self):
        self.closing = True
        self.released.set()
        super().close()


def test_the_market_view_of_the_last_day_waits_for_a_slow_first_load_and_gives_its_rows(
        market):
    """init runs in a thread through a relay that holds its bytes; the view
    of the last trading day, called meanwhile, waits for the load and gives
    the rows that the same call gives after it."""
    import threading
    import time
    sm, base_db, data_db = market
    outcome = {}
    with HeldRelay() as relay:
        cfg = {"type": "ledgerlink", "host": "127.0.0.1", "port": relay.port}

        def start_up():
            try:
                sm.init({**cfg, "db": base_db}, None, {**cfg, "db": data_db})
                outcome["init"] = "returned"
            except RuntimeError as e:
                outcome["init"] = str(e)

        init = threading.Thread(target=start_up)
        init.start()
        calling = threading.Event()

        def release_after_the_call():
            # Half a second for a view that does not wait to answer before
            # the load can end; one that waits gives the rows either way.
            if calling.wait(10):
                time.sleep(0.5)
            relay.release()

        releaser = threading.Thread(target=release_after_the_call)
        try:
            assert relay.taken.wait(10), "init did not connect"
            assert not sm.dataReady()
            releaser.start()
            calling.set()
            during = gl.get_market_view(sm)
        finally:
            relay.release()
            releaser.join(10)
            init.join(20)
        assert not init.is_alive()
        assert outcome["init"] == "returned", outcome
        after = gl.get_market_view(sm)  # the bars come through the relay too
    assert len(after) == 1 and after["date"].iloc[0] == pd.Timestamp("2024-02-10"), after
    pd.testing.assert_frame_equal(during, after)


# The views that wait for a load, as (function, the arguments after the stocks).
WAITING_VIEWS = {
    "market view, last day": (gl.get_market_view, ()),
    "market view, last day, pyarrow": (gl.get_market_view_pyarrow, ()),
    "market view, a day": (gl.get_market_view, (qv.Datetime(2024, 1, 22),)),
    "indicators view, query": (gl.get_inds_view, ([qv.CLOSE()], qv.KQueryByIndex(-3))),
    "indicators view, date": (gl.get_inds_view, ([qv.CLOSE()], qv.Datetime(2024, 1, 22))),
}


@pytest.mark.parametrize("view, args", WAITING_VIEWS.values(), ids=WAITING_VIEWS.keys())
def test_a_view_of_the_stock_list_taken_during_a_first_load_warns_and_names_the_form_that_waits(
        market, view, args):
    """init runs in a thread through a relay that holds its bytes, so the
    stock list taken meanwhile is empty; the view given it waits for the
    load, warns that the list holds none of the stocks and that the stock
    manager itself takes them after the wait, and gives no rows. After the
    load the list holds the stocks, and the same view gives rows without a
    word."""
    import signal
    import threading
    import time
    import warnings
    sm, base_db, data_db = market
    outcome = {}
    main = threading.main_thread().ident
    this = sys._getframe()
    state = {"line": None}

    def release_inside_the_view(signum, frame):
        # The wait of the view runs the signal handlers about every 100 ms:
        # a handler on the line of the call runs inside it, after its check
        # for a load under way (the line has nothing else to run first).
        if frame is this and frame.f_lineno == state["line"]:
            relay.release()

    with HeldRelay() as relay:
        cfg = {"type": "ledgerlink", "host": "127.0.0.1", "port": relay.port}

        def start_up():
            try:
                sm.init({**cfg, "db": base_db}, None, {**cfg, "db": data_db})
                outcome["init"] = "returned"
            except RuntimeError as e:
                outcome["init"] = str(e)

        def knock():
            # Bounded, so that a view that never runs the handler fails
            # instead of waiting for a load that never ends.
            deadline = time.monotonic() + 60
            while not relay.released.wait(0.02):
                if time.monotonic() > deadline:
                    state["gave up"] = True
                    relay.release()
                signal.pthread_kill(main, signal.SIGUSR1)

        init = threading.Thread(target=start_up)
        knocker = threading.Thread(target=knock)
        before = signal.signal(signal.SIGUSR1, release_inside_the_view)
        init.start()
        try:
            assert relay.taken.wait(10), "init did not connect"
            assert not sm.dataReady()
            stocks = sm.getStockList()
            assert len(stocks) == 0
            knocker.start()
            with warnings.catch_warnings(record=True) as told:
                warnings.simplefilter("always")
                state["line"] = sys._getframe().f_lineno + 1
                during = view(stocks, *args)
        finally:
            relay.release()
            # The knocks end before the handler goes: a knock after it would
            # end the process.
            if knocker.ident:
                knocker.join(10)
            signal.signal(signal.SIGUSR1, before)
            init.join(20)
        assert not init.is_alive()
        assert outcome["init"] == "returned", outcome
        assert "gave up" not in state
        assert [str(w.message) for w in told] == [
            f"The {'market' if 'market' in view.__name__ else 'indicators'} view was given no "
            "stocks while it waited for the stock manager's load: a stock list taken before the "
            "load ended (sm.getStockList() while init runs) holds none of the stocks it loads, so "
            "the view has no rows; pass the stock manager itself (sm) as the stocks to view those "
            "it holds once the load has ended"], told
        assert all(w.category is RuntimeWarning for w in told)
        assert len(during) == 0
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            after = view(sm.getStockList(), *args)  # the bars come through the relay too
            # An empty list with no load under way is asked for, and not told of.
            assert len(view([], *args)) == 0
    assert len(after) > 0


# A child process's init of the drivers on a port, stopped by SIGINT.
_INTERRUPTED_INIT = f"""
import sys, time
import {python_module_name('quanvex')} as qv
cfg = {{"type": "ledgerlink", "host": "127.0.0.1", "port": sys.argv[1]}}
sm = qv.StockManager.instance()
print("init", flush=True)
try:
    sm.init(cfg, None, cfg)
    print("init returned", flush=True)
except KeyboardInterrupt:
    ended = time.monotonic()
    try:
        sm.waitDataReady()
        print("wait returned", flush=True)
    except RuntimeError as e:
        print("after:", time.monotonic() - ended, e, flush=True)
"""


def _interrupt_init(port, waiting):
    """Runs the init of _INTERRUPTED_INIT against port, sends SIGINT once
    waiting(child) returned (init waits then), and gives what the child
    printed and how long it took after the signal; the child is killed
    however the test ends."""
    import signal
    import time
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_INIT, port],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={**os.environ, "PYTHONPATH": str(PYTHON_MODULE_DIR)})
    try:
        assert child.stdout.readline() == b"init\n"
        waiting(child)
        assert child.poll() is None, "init ended before the signal"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    text = out.decode()
    assert child.returncode == 0, err.decode()
    assert text.startswith("after: ") and \
        "StockManager.init was stopped before it loaded the market" in text, text
    return text, took


def test_ctrl_c_ends_an_init_against_a_server_that_never_answers_within_a_second(market):
    """Default time-outs (300 s): SIGINT ends init at once with
    KeyboardInterrupt, and the manager is as before it (no market, the wait
    for the data says init was stopped)."""
    import time

    with SilentServer() as server:
        def waiting(child):
            assert server.taken.wait(20), "init did not connect"
            time.sleep(0.3)  # init waits in the driver's read

        text, took = _interrupt_init(server.port, waiting)
    assert took < 1.0, (took, text)
    assert float(text.split()[1]) < 0.5, text


def test_ctrl_c_ends_an_init_that_waits_for_a_server_to_come_back_within_a_second(market):
    """A port that refuses every connect, as a server that restarts does,
    with the default connect time-out (20 s): while the drivers try to
    connect again, SIGINT ends init at once with KeyboardInterrupt, and the
    wait for the data says init was stopped."""
    import socket
    import time
    with socket.socket() as s:  # a port that nothing listens on once closed
        s.bind(("127.0.0.1", 0))
        closed = str(s.getsockname()[1])
    # init tries to connect, again and again
    text, took = _interrupt_init(closed, lambda child: time.sleep(1.0))
    assert took < 1.0, (took, text)


@pytest.mark.parametrize("view", [
    lambda: gl.get_market_view([], qv.Datetime(2024, 1, 22)),
    lambda: gl.get_market_view([]),
    lambda: gl.get_market_view_pyarrow([], market="SH"),
], ids=["market view of a date", "market view of the last day", "the same, pyarrow"])
def test_a_view_called_while_init_connects_to_a_silent_server_waits_then_raises_its_reason(
        market, view):
    """The view, called from another thread while init waits on the K-data
    driver's connect, waits for init and then raises with init's reason;
    with recv_timeout 3 init raises within 4 s."""
    import threading
    import time
    sm, _, _ = market
    with SilentServer() as server:
        cfg = {"type": "ledgerlink", "host": "127.0.0.1", "port": server.port,
               "recv_timeout": "3"}
        outcome = {}

        def start_up():
            started = time.monotonic()
            try:
                sm.init(cfg, None, cfg)
                outcome["init"] = "returned"
            except RuntimeError as e:
                outcome["init"] = str(e)
            outcome["init took"] = time.monotonic() - started

        init = threading.Thread(target=start_up)
        init.start()
        try:
            assert server.taken.wait(10), "init did not connect"
            called = time.monotonic()
            with pytest.raises(RuntimeError) as raised:
                view()
            waited = time.monotonic() - called
        finally:
            init.join(20)
    assert not init.is_alive()
    assert "receive time-out" in outcome["init"], outcome
    assert outcome["init took"] < 4.0, outcome
    assert waited > 1.0, waited
    assert f"the last load failed: {outcome['init']}" in str(raised.value)
    assert "call StockManager.init again!" in str(raised.value)


WIDE_CODES = [f"{601000 + i}" for i in range(40)]


@pytest.fixture
def wide_market(figure_market):
    """The figure market with 40 more stocks, made server-side: 30 day bars
    each (some stocks miss the view's day or the day before), weights and
    finance reports; one stock has none of either."""
    sm, base_db, data_db = figure_market
    clickhouse(f"INSERT INTO {base_db}.stock VALUES "
               + ", ".join(f"('SH', '{c}', 'Wide {c}', 1, 1, 20000101, 99999999)"
                           for c in WIDE_CODES))
    # Stock s is number // 30, bar d its remainder; bar 20 is the view's day.
    clickhouse(
        f"INSERT INTO {data_db}.day_k SELECT 'SH', toString(601000 + intDiv(number, 30)), "
        f"toDateTime(1704153600 + (number % 30) * 86400), 20000 + (number * 7919) % 997 AS o, "
        f"o + 40 + number % 5, o - 30, o + (number * 31) % 41 - 20, 1000000 + number * 7717, "
        f"3000000 + number * 4111 FROM numbers({30 * len(WIDE_CODES)}) WHERE NOT ("
        f"(intDiv(number, 30) % 7 = 3 AND number % 30 = 20) OR "
        f"(intDiv(number, 30) % 5 = 1 AND number % 30 = 19))")
    clickhouse(
        f"INSERT INTO {base_db}.stkweight SELECT 'SH', toString(601000 + intDiv(number, 3)), "
        f"[20230101, 20240110, 20240201][number % 3 + 1], 0, 0, 0, 0, 0, "
        f"if(number % 3 = 1, 0, 1.0e9 + number * 1000), 4.0e8 + number * 333, 0 "
        f"FROM numbers({3 * (len(WIDE_CODES) - 1)})")
    clickhouse(
        f"INSERT INTO {base_db}.historyfinance SELECT 'SH', toString(601000 + intDiv(number, 3)), "
        f"[20230430, 20231030, 20240301][number % 3 + 1], "
        f"[20230331, 20230930, 20231231][number % 3 + 1], "
        f"concat(reinterpretAsString(toFloat32(0.05 + number / 1000)), "
        f"reinterpretAsString(toFloat32(1)), reinterpretAsString(toFloat32(2)), "
        f"reinterpretAsString(toFloat32(4 + number / 100))) "
        f"FROM numbers({3 * (len(WIDE_CODES) - 1)})")
    yield sm, base_db, data_db


COUNT_SELECTS = (
    "from clickhouse_driver import Client\n"
    f"ch = Client(host={HOST!r}, port={PORT})\n"
    "def selects():\n"
    "    return ch.execute(\"select value from system.events where event = 'SelectQuery'\")[0][0]\n"
    "def sent(call):\n"
    "    before = selects()\n"
    "    result = call()\n"
    "    return result, selects() - before - 1\n")


def test_market_view_of_many_stocks_equals_each_stock_read_alone(wide_market):
    """The view of a list reads all its stocks at once; each stock's row is
    the one its view alone gives (read on its own road), bit for bit, NaN
    where that has NaN."""
    sm, base_db, data_db = wide_market
    stocks = "[sm['SH600000'], sm['SH600036'], sm['SH000001']] + [sm['SH' + c] for c in %r]" % (
        WIDE_CODES,)
    alone, stderr = run_documented(
        f"stocks = {stocks}\n"
        "import pandas as pd\n"
        "day = qv.Datetime(2024, 1, 22)\n"
        "v = pd.concat([gl.get_market_view([s], day, 'SH') for s in stocks])\n"
        "sys.stdout.buffer.write(pickle.dumps(v))\n", base_db, data_db)
    assert stderr == ""
    together, stderr = run_documented(
        f"stocks = {stocks}\n"
        "day = qv.Datetime(2024, 1, 22)\n"
        "v = [gl.get_market_view(stocks, day, 'SH'), gl.get_market_view(stocks, day, 'SH')]\n"
        "sys.stdout.buffer.write(pickle.dumps(v))\n", base_db, data_db)
    assert stderr == ""

    def by_code(frame):
        return frame.sort_values("market_code").reset_index(drop=True)

    want = by_code(alone)
    # Stocks without the day's bar have no row.
    assert 30 < len(want) < 3 + len(WIDE_CODES)
    assert want["pe"].notna().sum() > 20 and want["yesterday_close"].isna().sum() > 3
    for got in together:
        pd.testing.assert_frame_equal(by_code(got), want, check_exact=True)


def test_market_view_sends_the_same_few_statements_for_any_number_of_stocks(wide_market):
    sm, base_db, data_db = wide_market
    counts, stderr = run_documented(
        COUNT_SELECTS
        + "day = qv.Datetime(2024, 1, 22)\n"
        f"few = [sm['SH' + c] for c in {WIDE_CODES[:4]!r}]\n"
        f"many = [sm['SH' + c] for c in {WIDE_CODES[4:]!r}] + [sm['SH600000'], sm['SH600036']]\n"
        "out = {}\n"
        "for name, stocks in (('few', few), ('many', many)):\n"
        "    for call in ('first', 'again'):\n"
        "        view, out[name, call] = sent(lambda: gl.get_market_view(stocks, day, 'SH'))\n"
        "        out[name, call, 'rows'] = len(view)\n"
        "    _, out[name, 'last day'] = sent(lambda: gl.get_market_view(stocks))\n"
        "sys.stdout.buffer.write(pickle.dumps(out))\n", base_db, data_db)
    assert stderr == ""
    assert counts["few", "first", "rows"] < counts["many", "first", "rows"]
    # The first view of a stock also reads its finance reports: one more.
    for call in ("first", "again", "last day"):
        assert counts["few", call] == counts["many", call], (call, counts)
    assert counts["few", "first"] == counts["few", "again"] + 1, counts
    assert counts["few", "again"] <= 5, counts
    assert counts["few", "last day"] <= 7, counts


def test_indicators_views_of_many_stocks_equal_each_stock_read_alone(wide_market):
    """Both indicators views read all their stocks at once; each stock's
    rows are those of its view alone (read on its own road), bit for bit,
    and the query mode sends as many statements for 4 stocks as for 38."""
    sm, base_db, data_db = wide_market
    stocks = "[sm['SH600000'], sm['SH600036']] + [sm['SH' + c] for c in %r]" % (WIDE_CODES,)
    script = (
        COUNT_SELECTS
        + f"stocks = {stocks}\n"
        "import pandas as pd\n"
        "inds = [qv.CLOSE(), qv.MA(qv.CLOSE(), 5), qv.HSL()]\n"
        "q = qv.KQueryByDate(qv.Datetime(2024, 1, 8), qv.Datetime(2024, 1, 30))\n"
        "day = qv.Datetime(2024, 1, 22)\n"
        "if ALONE:\n"
        "    v = [pd.concat([gl.get_inds_view([s], inds, q) for s in stocks]),\n"
        "         pd.concat([gl.get_inds_view([s], inds, day, 10) for s in stocks])]\n"
        "else:\n"
        "    v = [gl.get_inds_view(stocks, inds, q), gl.get_inds_view(stocks, inds, day, 10)]\n"
        "    _, few = sent(lambda: gl.get_inds_view(stocks[:4], inds, q))\n"
        "    _, many = sent(lambda: gl.get_inds_view(stocks[4:], inds, q))\n"
        "    v.append((few, many))\n"
        "sys.stdout.buffer.write(pickle.dumps(v))\n")
    alone, stderr = run_documented("ALONE = True\n" + script, base_db, data_db)
    assert stderr == ""
    together, stderr = run_documented("ALONE = False\n" + script, base_db, data_db)
    assert stderr == ""

    def ordered(frame):
        return frame.sort_values(["market_code", "datetime"]).reset_index(drop=True)

    for want, got in zip(alone, together[:2]):
        assert len(want) > 30
        pd.testing.assert_frame_equal(ordered(got), ordered(want), check_exact=True)
    few, many = together[2]
    assert few == many and few <= 4, (few, many)


def test_market_view_finds_a_trading_day_before_a_long_break(market):
    """A trading day more than a month before the view's day (beyond the
    window the stocks' bars are read with) is still the day before."""
    sm, base_db, data_db = market
    for ddl in FIGURE_TABLES:
        clickhouse(ddl.format(db=base_db))
    # 2023-11-01 for the index and the stock, then the fixture's bars from
    # 2024-01-02 on.
    for code, close in (("000001", 8000), ("600000", 9000)):
        clickhouse(f"INSERT INTO {data_db}.day_k VALUES ('SH', '{code}', "
                   f"toDateTime(1698796800), 9500, 9600, 7900, {close}, 1000000, 2000000)")
    load_through_ledgerlink(sm, base_db, data_db)
    stocks = [sm["SH600000"], sm["SH000001"]]
    qv.testing.initPool(0)
    log = qv.testing.LogCapture()
    try:
        view = gl.get_market_view(stocks, qv.Datetime(2024, 1, 2), "SH")
        records = [r["message"] for r in log.records() if r["level"] in ("error", "warning")]
        alone = pd.concat([gl.get_market_view([s], qv.Datetime(2024, 1, 2), "SH")
                           for s in stocks])
    finally:
        log.close()
        qv.testing.releasePool()
    assert records == []
    got = view.set_index("market_code").sort_index()
    assert list(got.index) == ["SH000001", "SH600000"]
    assert list(got["yesterday_close"]) == [8.0, 9.0]
    assert list(got["date"]) == [pd.Timestamp("2024-01-02")] * 2
    pd.testing.assert_frame_equal(got, alone.set_index("market_code").sort_index(),
                                  check_exact=True)


BREAK_CODES = [f"{700000 + i}" for i in range(1000)]


def test_market_view_of_a_day_after_a_long_break_reads_its_stocks_together(market):
    """A day whose trading day before lies beyond the window the stocks'
    bars are read with: the 1,000 stocks are still read in a few statements,
    and each row is the one the stock's view alone gives."""
    sm, base_db, data_db = market
    for ddl in FIGURE_TABLES:
        clickhouse(ddl.format(db=base_db))
    clickhouse(f"INSERT INTO {base_db}.stock VALUES "
               + ", ".join(f"('SH', '{c}', 'Break {c}', 1, 1, 20000101, 99999999)"
                           for c in BREAK_CODES))
    # The index trades on 2023-11-01, then on the fixture's days from
    # 2024-01-02 on. Stock i trades on both days, except every 7th misses
    # 2023-11-01 and every 11th misses 2024-01-02.
    clickhouse(f"INSERT INTO {data_db}.day_k VALUES ('SH', '000001', toDateTime(1698796800), "
               "9500, 9600, 7900, 8000, 1000000, 2000000)")
    clickhouse(
        f"INSERT INTO {data_db}.day_k SELECT 'SH', toString(700000 + intDiv(number, 2)), "
        f"toDateTime(if(number % 2 = 0, 1698796800, 1704153600)), 20000 + (number * 7919) % 997 "
        f"AS o, o + 40 + number % 5, o - 30, o + (number * 31) % 41 - 20, 1000000 + number * 7717, "
        f"3000000 + number * 4111 FROM numbers({2 * len(BREAK_CODES)}) WHERE NOT ("
        f"(intDiv(number, 2) % 7 = 3 AND number % 2 = 0) OR "
        f"(intDiv(number, 2) % 11 = 5 AND number % 2 = 1))")
    (view, sent_n, alone), stderr = run_documented(
        COUNT_SELECTS
        + "import pandas as pd\n"
        "day = qv.Datetime(2024, 1, 2)\n"
        f"stocks = [sm['SH' + c] for c in {BREAK_CODES!r}]\n"
        "view, n = sent(lambda: gl.get_market_view(stocks, day, 'SH'))\n"
        "alone = pd.concat([gl.get_market_view([s], day, 'SH') for s in stocks[:40]])\n"
        "sys.stdout.buffer.write(pickle.dumps((view, n, alone)))\n", base_db, data_db)
    assert stderr == ""
    assert sent_n <= 6, sent_n

    got = view.set_index("market_code").sort_index()
    bars = pd.DataFrame(rows_of(
        f"SELECT concat(market, code), toUInt32(date), open, close FROM {data_db}.day_k "
        f"WHERE code != '000001' AND code != '600000'"),
        columns=["market_code", "date", "open", "close"])
    bars[["date", "open", "close"]] = bars[["date", "open", "close"]].astype(np.int64)
    today = bars[bars["date"] == 1704153600].set_index("market_code").sort_index()
    before = bars[bars["date"] == 1698796800].set_index("market_code")["close"] / 1000.0
    assert list(got.index) == list(today.index) and len(got) == 1000 - 91
    assert (got["date"] == pd.Timestamp("2024-01-02")).all()
    np.testing.assert_array_equal(got["open"], today["open"] / 1000.0)
    np.testing.assert_array_equal(got["close"], today["close"] / 1000.0)
    np.testing.assert_array_equal(got["yesterday_close"],
                                  before.reindex(today.index).to_numpy(dtype=float))
    assert got["yesterday_close"].isna().sum() == len([i for i in range(len(BREAK_CODES))
                                                       if i % 7 == 3 and i % 11 != 5])
    pd.testing.assert_frame_equal(got.loc[alone["market_code"]],
                                  alone.set_index("market_code"), check_exact=True)


def test_indicators_view_over_the_whole_calendar_reads_it_in_one_statement(market):
    """The query mode over every bar (index 0 on) reads the calendar in one
    statement, without counting its bars first, and the stock's bars in one
    more, both at once on the pool; its frame is that of the date query over
    the calendar's days, open or closed at the end, and of the index query
    closed at the calendar's end, whose bars are read after the calendar."""
    sm, base_db, data_db = market
    (whole, others, calendar, sent_n), stderr = run_documented(
        COUNT_SELECTS
        + "inds = [qv.CLOSE(), qv.MA(qv.CLOSE(), 5)]\n"
        "qv.testing.initPool(4)\n"
        "gl.get_inds_view([sm['SH000001']], inds, qv.KQueryByIndex(0))\n"
        "stock = sm['SH600000']\n"
        "whole, n = sent(lambda: gl.get_inds_view([stock], inds, qv.KQueryByIndex(0)))\n"
        "days = sm.getTradingCalendar(qv.KQueryByIndex(0))\n"
        "queries = [qv.KQueryByDate(days[0], days[len(days) - 1] + qv.Days(1)),\n"
        "           qv.KQueryByDate(days[0], qv.Datetime()),\n"
        "           qv.KQueryByIndex(0, len(days))]\n"
        "others = [gl.get_inds_view([stock], inds, q) for q in queries]\n"
        "qv.testing.releasePool()\n"
        "others.append(gl.get_inds_view([stock], inds, qv.KQueryByIndex(0)))\n"
        "calendar = gl.dates_to_pa(days).to_pandas()\n"
        "sys.stdout.buffer.write(pickle.dumps((whole, others, calendar, n)))\n",
        base_db, data_db)
    assert stderr == ""
    assert sent_n == 2
    stored = pd.to_datetime(
        [int(t) for t in clickhouse(
            f"SELECT toUInt32(date) FROM {data_db}.day_k WHERE market = 'SH' AND "
            f"code = '000001' ORDER BY date FORMAT TabSeparated").split()], unit="s")
    assert len(stored) == 40
    assert list(calendar["datetime"]) == list(stored)
    assert list(whole["datetime"]) == list(stored)
    assert whole["CLOSE"].notna().sum() == 37
    # The last one ran without a pool, one read after the other.
    for other in others:
        pd.testing.assert_frame_equal(whole, other, check_exact=True)


def test_index_reads_of_one_stock_send_one_statement_and_slice_the_series(market):
    """Every index read of one stock's bars (from the front, from the end,
    open or closed at either side, past the end) sends one statement, no
    count before it, and gives the bars the whole series holds at those
    positions; a range from the end to a position from the front counts
    first."""
    sm, base_db, data_db = market
    cases = [(0, None), (0, 5), (3, 11), (30, 100), (36, None), (37, None), (40, 45),
             (2, 2 ** 63 - 2), (-3, None), (-50, None), (-5, -2), (-50, -30), (-2, -5),
             (0, -1), (4, -30), (0, -40), (10, -3)]
    (whole, got, sent_n, mixed), stderr = run_documented(
        COUNT_SELECTS
        + "stock = sm['SH600000']\n"
        "def bars(q):\n"
        "    k = stock.getKData(q)\n"
        "    return [(r.datetime.timestamp(), r.openPrice, r.highPrice, r.lowPrice,\n"
        "             r.closePrice, r.transAmount, r.transCount) for r in k]\n"
        "whole = bars(qv.KQueryByDate(qv.Datetime(1990, 1, 1)))\n"
        f"cases = {cases!r}\n"
        "got, sent_n = [], []\n"
        "for s, e in cases:\n"
        "    q = qv.KQueryByIndex(s) if e is None else qv.KQueryByIndex(s, e)\n"
        "    b, n = sent(lambda: bars(q))\n"
        "    got.append(b)\n"
        "    sent_n.append(n)\n"
        "mixed = [sent(lambda: bars(qv.KQueryByIndex(s, e))) for s, e in ((-5, 34), (-50, 3))]\n"
        "sys.stdout.buffer.write(pickle.dumps((whole, got, sent_n, mixed)))\n",
        base_db, data_db)
    assert stderr == ""
    assert len(whole) == 37
    for (s, e), bars, n in zip(cases, got, sent_n):
        want = whole[s:] if e is None else whole[s:e]
        assert bars == want, (s, e)
        assert n == (0 if not want and s < 0 and e is not None and s >= e else 1), (s, e, n)
    assert mixed[0][0] == whole[-5:34] and mixed[1][0] == whole[-50:3]
    assert [n for _, n in mixed] == [2, 2]
