"""Tests of the host's Python module (quanvex<major><minor>): the host types, the
opaque lists, the stock manager's fixture API, plug-ins by name and the test
hooks."""

import importlib

import pytest

from conftest import python_module_name

qv = importlib.import_module(python_module_name("quanvex"))


@pytest.fixture
def market():
    """An empty stock manager, emptied again afterwards."""
    sm = qv.StockManager.instance()
    sm.reset()
    yield sm
    sm.reset()


def test_datetime_null_order_and_numbers():
    null = qv.Datetime()
    d = qv.Datetime(2024, 3, 5, 9, 31, 2, 3, 4)
    assert null.isNull() and not d.isNull()
    assert null == qv.Datetime() and d < null and null > qv.Datetime.max()
    assert d.timestamp() == 1709631062003004
    assert qv.Datetime.fromTimestampUTC(1).timestamp() == 1
    assert qv.Datetime(20240305) == qv.Datetime(2024, 3, 5)
    assert qv.Datetime(202403050931) == qv.Datetime(2024, 3, 5, 9, 31)
    assert qv.Datetime(str(d)) == d and qv.Datetime("null").isNull()
    assert (d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second()) == (2024, 3, 5, 9, 31, 2)
    assert d + qv.Days(1) - d == qv.TimeDelta(1)
    assert (d + qv.Minutes(90)).hour() == 11
    assert len({qv.Datetime(2024, 1, 2), qv.Datetime(20240102), null}) == 2
    with pytest.raises((ValueError, IndexError), match="Invalid date-time"):
        qv.Datetime(20241340)


def test_kquery_types_and_builders():
    assert [getattr(qv.KQuery, k) for k in ("DAY", "MIN5", "HOUR2", "TIMELINE")] == [
        "DAY", "MIN5", "HOUR2", "TIMELINE"]
    assert int(qv.KQuery.NO_RECOVER) == 0 and qv.KQuery.RecoverType.NO_RECOVER == qv.KQuery.NO_RECOVER
    q = qv.KQueryByIndex(-1)
    assert q.start() == -1 and q.isRightOpening() and q.kType() == "DAY"
    assert q.queryType() == qv.KQuery.INDEX and q.recoverType() == qv.KQuery.NO_RECOVER
    q = qv.KQueryByDate(qv.Datetime(2024, 1, 1), qv.Datetime(2024, 2, 1), qv.KQuery.MIN,
                        qv.KQuery.FORWARD)
    assert q.queryType() == qv.KQuery.DATE and q.kType() == "MIN"
    assert q.startDatetime() == qv.Datetime(2024, 1, 1) and q.endDatetime() == qv.Datetime(2024, 2, 1)
    assert q.recoverType() == qv.KQuery.RecoverType.FORWARD
    assert q == qv.KQueryByDate(qv.Datetime(2024, 1, 1), qv.Datetime(2024, 2, 1), "MIN",
                                qv.KQuery.FORWARD)


def test_records_and_opaque_lists_share_their_elements():
    d = qv.Datetime(2024, 1, 2)
    records = qv.KRecordList([qv.KRecord(d, 1, 2, 0.5, 1.5, 100, 10)])
    records.append(qv.KRecord(d))
    assert len(records) == 2 and records[0].closePrice == 1.5 and records[1].openPrice == 0
    records[1].closePrice = 7.0  # an element is a reference into the list
    assert records[1].closePrice == 7.0
    assert qv.KRecordList.__module__ == qv.__name__
    for cls in (qv.KRecordList, qv.DatetimeList, qv.StockList, qv.TimeLineList, qv.TransList,
                qv.StockWeightList):
        assert not issubclass(cls, list)

    t = qv.TransRecord(d, 10.5, 300, qv.TransRecord.SELL)
    assert t.direct == 1 and isinstance(t.direct, int)
    assert qv.TransRecord(d, 1, 2, 255).direct == 255
    t.direct = -7
    assert t.direct == -7
    w = qv.StockWeight(d, bonus=0.25, totalCount=1e10)
    assert (w.datetime(), w.bonus(), w.totalCount(), w.suogu()) == (d, 0.25, 1e10, 0.0)
    assert qv.TimeLineRecord(d, 1.5, 2).price == 1.5


def test_kdata_fixture_factory():
    recs = qv.KRecordList([qv.KRecord(qv.Datetime(2024, 1, i), i, i, i, i, i, i) for i in (2, 3, 4)])
    stock = qv.Stock("SH", "600000", "PF Bank")
    k = qv.KData.fromRecords(recs, stock, qv.KQueryByIndex(0), 5)
    assert len(k) == 3 and k.size() == 3 and not k.empty()
    assert [r.closePrice for r in k] == [2, 3, 4] and k[-1].closePrice == 4
    assert k.getStock() == stock and k.startPos() == 5 and k.lastPos() == 7
    assert list(k.getDatetimeList()) == [r.datetime for r in recs]
    with pytest.raises(IndexError):
        k[3]
    assert qv.KData().empty() and qv.KData() != k


def test_stock_manager_fixture_market(market):
    assert qv.StockManager.instance() is market
    index = qv.Stock("SH", "000001", "Index")
    days = qv.KRecordList([qv.KRecord(qv.Datetime(2024, 1, d), 1, 1, 1, 1, 1, 1) for d in (2, 3, 4, 5)])
    index.setKRecordList(qv.KQuery.DAY, days)
    pf = qv.Stock("SH", "600000", "PF Bank")
    pf.setKRecordList(qv.KQuery.DAY, days)
    market.addMarketInfo(qv.MarketInfo("SH", "Shanghai", "SSE", "000001"))
    market.addStock(index)
    market.addStock(pf)
    market.addBlock(qv.Block("industry", "banks", qv.StockList([pf])))
    assert len(market) == 2 and market["SH600000"] == pf and market.getStock("XX1").isNull()
    assert [s.market_code() for s in market.getStockList()] == ["SH000001", "SH600000"]
    assert market.getMarketStock("SH") == index
    assert list(market.getTradingCalendar(qv.KQueryByIndex(-2))) == [qv.Datetime(2024, 1, 4),
                                                                      qv.Datetime(2024, 1, 5)]
    block = market.getBlock("industry", "banks")
    assert len(block) == 1 and block.have("SH600000") and list(block.getStockList()) == [pf]
    assert market["SH600000"].getKData(qv.KQueryByIndex(1, 3)).size() == 2
    with pytest.raises(RuntimeError, match="Null stock"):
        market.addStock(qv.Stock())
    market.setDataReady(True)
    assert market.dataReady()
    market.waitDataReady()


def test_trade_records_positions_and_the_trade_manager(market):
    fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=1, days=10))
    days, stock = fx.tradingDays(), fx.stocks()[0]
    assert len(days) == 10 and stock.market_code() == "SH600000"
    assert fx.index().market_code() == "SH000001"
    tm = qv.TradeManager(days[0], 100000.0)
    buy = tm.buy(days[1], stock, 100)
    assert buy.business == qv.BUSINESS_BUY and buy.number == 100
    assert buy.cost.total == buy.cost.commission == 5.0
    refused = tm.sell(days[2], stock, 1000)
    assert refused.isNull() and refused.business == qv.BUSINESS.BUSINESS_INVALID
    assert "held" in refused.remark
    tm.sell(days[3], stock)
    trades = tm.getTradeList()
    assert isinstance(trades, qv.TradeRecordList) and not issubclass(qv.TradeRecordList, list)
    assert [int(t.business) for t in trades] == [0, 1, 2]
    closed = tm.getHistoryPositionList()
    assert isinstance(closed, qv.PositionRecordList) and len(closed) == 1
    p = closed[0]
    assert not p.isOpen() and p.takeDatetime == days[1] and p.cleanDatetime == days[3]
    assert p.totalProfit() == p.sellMoney - p.buyMoney - p.totalCost
    assert len(tm.getPositionList()) == 0

    # Codes outside the named ones are kept as ints; "from" is from_.
    t = qv.TradeRecord(stock, days[1], 99, from_=qv.PART_SIGNAL, remark="x")
    assert int(t.business) == 99 and t.from_ == 2 and t.remark == "x"
    t.business = qv.BUSINESS_SELL
    assert t.business == qv.BUSINESS_SELL
    assert qv.getBusinessName(99) == "" and qv.getBusinessName(1) == "BUY"
    assert qv.getSystemPartName(qv.PART_SIGNAL) == "SG" and qv.getSystemPartName(-1) == ""
    open_pos = qv.PositionRecord(stock, days[1], number=100, buyMoney=1000.0)
    assert open_pos.isOpen() and open_pos.cleanDatetime.isNull()


def test_indicators(market):
    fx = qv.testing.MarketFixture.build(qv.testing.MarketSpec(stocks=1, days=10))
    k = fx.stocks()[0].getKData(qv.KQueryByIndex(0))
    closes = [r.closePrice for r in k]
    ma = qv.MA(qv.CLOSE(), 3)
    assert ma.empty() is False and len(ma) == 0 and ma.name() == "MA"
    bound = ma(k)  # a calculated clone; the formula is unchanged
    assert len(bound) == 10 and len(ma) == 0 and bound.discard() == 2
    assert bound[-1] == pytest.approx(sum(closes[-3:]) / 3) and bound.get(9) == bound[9]
    assert list(bound.getDatetimeList()) == [r.datetime for r in k]
    assert qv.CLOSE(k).getResultAsPriceList(0) == closes
    assert qv.KDATA(k).getResultNumber() == 6
    assert (qv.CLOSE(k) / qv.CLOSE(k))[4] == 1.0
    aligned = qv.ALIGN(qv.DatetimeList(fx.tradingDays()[5:]))(qv.CLOSE())(k)
    assert aligned.getResultAsPriceList(0) == closes[5:]
    p = qv.PRICELIST([1.0, 2.0, 3.0], 1)
    assert p.discard() == 1 and p[2] == 3.0
    f = qv.FINANCE(0)
    f.setParam("dynamic", True)
    assert f.haveParam("dynamic")
    with pytest.raises(TypeError, match="must be a bool, int, float, str or DatetimeList"):
        f.setParam("dynamic", [1])
    with pytest.raises(IndexError):
        bound[10]
    renamed = qv.CLOSE().clone()
    renamed.name("X")
    assert renamed.name() == "X"


def test_mdd_over_gaps_equals_pandas():
    """MDD takes NaN as gaps: pandas' running maximum (which skips NaN) of the
    drawdown from the running peak, carried forward over the gaps."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(24)
    for trial in range(20):
        x = np.cumprod(1 + rng.normal(0, 0.03, 120)) * 100
        x[rng.random(120) < 0.2] = np.nan
        if trial == 0:
            x[:5] = np.nan  # leading gaps
        s = pd.Series(x)
        peak = s.cummax()
        want = ((peak - s) / peak * 100).cummax().ffill().to_numpy()
        got = np.array(qv.MDD(qv.PRICELIST(list(x), 0), 0).getResultAsPriceList(0))
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, equal_nan=True)


def test_plugins_by_name():
    plugin = qv.getDataDriverPlugin("ledgerlink")
    assert '"name"' in plugin.info()
    assert qv.getDataDriverPlugin("ledgerlink").info() == plugin.info()
    for getter in (plugin.getKDataDriver, plugin.getBaseInfoDriver, plugin.getBlockInfoDriver):
        assert getter().name()
    with qv.testing.LogCapture() as log:
        with pytest.raises(ImportError, match="cannot load the plug-in no_such_plugin"):
            qv.getPlugin("no_such_plugin")
        assert any(r["level"] == "error" and "no_such_plugin" in r["message"] for r in log.records())
    with pytest.raises(ImportError, match="not a data-driver plug-in"):
        qv.getDataDriverPlugin("colwriter")
    with pytest.raises(TypeError, match="'port' must be str, bool, int or float"):
        plugin.getKDataDriver().init({"port": [9000]})


def test_stock_manager_init_refuses_settings_without_a_data_driver_plugin(market):
    ok = {"type": "ledgerlink", "host": "127.0.0.1", "port": "1"}
    with pytest.raises(RuntimeError, match='The base-information settings have no "type"'):
        market.init({"host": "127.0.0.1"}, None, ok)
    with pytest.raises(RuntimeError, match="Can not load the data-driver plug-in no_such_plugin"):
        market.init(ok, None, {**ok, "type": "no_such_plugin"})
    with pytest.raises(RuntimeError, match="The plug-in colwriter is not a data-driver plug-in"):
        market.init(ok, {"type": "colwriter"}, ok)
    with pytest.raises(TypeError, match="'port' must be str, bool, int or float"):
        market.init({**ok, "port": [1]}, None, ok)
    assert not market.dataReady() and len(market) == 0


def test_testing_hooks():
    qv.testing.setFakeNow(qv.Datetime(2001, 2, 3, 4, 5))
    try:
        assert qv.Datetime.now() == qv.Datetime(2001, 2, 3, 4, 5)
    finally:
        qv.testing.clearFakeNow()
    assert qv.Datetime.now().year() >= 2024

    qv.testing.initPool(2)
    try:
        assert qv.testing.poolWorkerNum() == 2
        qv.testing.stopPool()
        assert qv.testing.poolWorkerNum() == 2
    finally:
        qv.testing.releasePool()
    assert qv.testing.poolWorkerNum() == 0

    log = qv.testing.LogCapture()
    with pytest.raises(ImportError):
        qv.getPlugin("no_such_plugin_either")
    assert len(log.records()) == 1
    record = log.records()[0]
    assert record["file"].endswith("PluginManager.cpp") and record["line"] > 0
    assert "PluginManager" in record["function"]
    log.clear()
    assert log.records() == []
    log.close()
    with pytest.raises(ImportError):
        qv.getPlugin("no_such_plugin_either")
    assert log.records() == []
