"""A market read from ClickHouse through the ledgerlink plug-in, in Python: the
K data of a stock through kdata_to_pa into pandas equals the rows that
clickhouse-client returns, and the market view answers days without a view as
in memory. Runs against the private server of scripts/with-clickhouse.sh
(QVX_CH_HOST, QVX_CH_PORT)."""

import importlib
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

from conftest import python_module_name

qv = importlib.import_module(python_module_name("quanvex"))
gl = importlib.import_module(python_module_name("gridlens"))

HOST = os.environ.get("QVX_CH_HOST")
PORT = os.environ.get("QVX_CH_PORT")
pytestmark = pytest.mark.skipif(
    not (HOST and PORT),
    reason="QVX_CH_HOST/QVX_CH_PORT not set: run under scripts/with-clickhouse.sh")

BASE_TABLES = [
    "CREATE TABLE {db}.stock (market String, code String, name String, type Int32, "
    "valid Int32, startDate Int32, endDate Int32) ENGINE = MergeTree ORDER BY (market, code)",
    "CREATE TABLE {db}.stocktypeinfo (type Int32, precision Int32, tickValue Float64, "
    "tick Float64, minTradeNumber Float64, maxTradeNumber Float64, description String) "
    "ENGINE = MergeTree ORDER BY type",
    "CREATE TABLE {db}.market (market String, name String, description String, code String, "
    "lastDate Int32, openTime1 Int32, closeTime1 Int32, openTime2 Int32, closeTime2 Int32) "
    "ENGINE = MergeTree ORDER BY market",
    "CREATE TABLE {db}.holiday (date Int32) ENGINE = MergeTree ORDER BY date",
]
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
    for ddl in BASE_TABLES:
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


def test_kdata_from_ledgerlink_to_pandas_equals_clickhouse_client(market):
    sm, base_db, data_db = market
    plugin = qv.getDataDriverPlugin("ledgerlink")
    settings = {"host": HOST, "port": PORT}
    base = plugin.getBaseInfoDriver()
    assert base.init({**settings, "db": base_db})
    kdata_driver = plugin.getKDataDriver()
    assert kdata_driver.init({**settings, "db": data_db})
    sm.loadData(base, None, kdata_driver)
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


def test_market_view_on_days_without_a_view_from_ledgerlink(market):
    """On a ClickHouse market the market view answers as in memory: a day the
    index has no bar for (before the first, after the last) logs "Unknown
    error!" and gives no rows; a day the stock has no bar for gives no rows
    and logs nothing; a trading day gives the stock's row from its bars."""
    sm, base_db, data_db = market
    plugin = qv.getDataDriverPlugin("ledgerlink")
    settings = {"host": HOST, "port": PORT}
    base = plugin.getBaseInfoDriver()
    assert base.init({**settings, "db": base_db})
    kdata_driver = plugin.getKDataDriver()
    assert kdata_driver.init({**settings, "db": data_db})
    sm.loadData(base, None, kdata_driver)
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
