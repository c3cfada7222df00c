// Trade records, costs, positions and funds, their lists, and the small trade
// manager in Python.
#include "quanvex/python/Bindings.h"

#include "quanvex/trade/TradeManager.h"

#include <pybind11/operators.h>

namespace py = pybind11;

namespace qvx::python {

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

}  // namespace

// The order of registration matters, because pybind11 converts default arguments while def runs.
// CostRecord must come before TradeRecord and TradeCostRule before TradeManager, as each serves as
// a default there, and Datetime must already be registered for PositionRecord's cleanDatetime.
// TradeManagerBase must also precede TradeManager, which names it as its base.
void bindTrade(py::module_& m) {
    // The codes are exported at module level as in the host (BUSINESS_BUY, ...).
    py::enum_<BUSINESS>(m, "BUSINESS", py::arithmetic(), "The kind of business of a trade")
        .value("BUSINESS_INIT", BUSINESS_INIT)
        .value("BUSINESS_BUY", BUSINESS_BUY)
        .value("BUSINESS_SELL", BUSINESS_SELL)
        .value("BUSINESS_GIFT", BUSINESS_GIFT)
        .value("BUSINESS_BONUS", BUSINESS_BONUS)
        .value("BUSINESS_CHECKIN", BUSINESS_CHECKIN)
        .value("BUSINESS_CHECKOUT", BUSINESS_CHECKOUT)
        .value("BUSINESS_INVALID", BUSINESS_INVALID)
        .export_values();
    // py::arithmetic lets members be compared and combined with plain ints, which matters because
    // a trade's from_ is passed as an int: it can be tested directly against PART_SIGNAL and the
    // others. export_values also puts the names on the module itself.
    py::enum_<SystemPart>(m, "SystemPart", py::arithmetic(),
                          "The part of a trading system that a trade came from")
        .value("PART_ENVIRONMENT", PART_ENVIRONMENT)
        .value("PART_CONDITION", PART_CONDITION)
        .value("PART_SIGNAL", PART_SIGNAL)
        .value("PART_STOPLOSS", PART_STOPLOSS)
        .value("PART_TAKEPROFIT", PART_TAKEPROFIT)
        .value("PART_MONEYMANAGER", PART_MONEYMANAGER)
        .value("PART_PROFITGOAL", PART_PROFITGOAL)
        .value("PART_SLIPPAGE", PART_SLIPPAGE)
        .value("PART_ALLOCATEFUNDS", PART_ALLOCATEFUNDS)
        .value("PART_PORTFOLIO", PART_PORTFOLIO)
        .value("PART_INVALID", PART_INVALID)
        .export_values();
    // Any int: codes outside the enumeration have the name "".
    m.def(
        "getBusinessName", [](int b) { return getBusinessName(static_cast<BUSINESS>(b)); },
        py::arg("business"));
    // Bound directly, so it accepts what the C++ function declares, while getBusinessName goes
    // through a lambda that takes an int and casts it.
    m.def("getSystemPartName", &getSystemPartName, py::arg("part"));

    // total is a plain field with its own constructor argument. Writing commission or another part
    // from Python does not recompute it, so code that changes a part must set total as well.
    py::class_<CostRecord>(m, "CostRecord", "The costs of one trade")
        .def(py::init<>())
        .def(py::init<double, double, double, double, double>(), py::arg("commission"),
             py::arg("stamptax"), py::arg("transferfee"), py::arg("others"), py::arg("total"))
        .def_readwrite("commission", &CostRecord::commission)
        .def_readwrite("stamptax", &CostRecord::stamptax)
        .def_readwrite("transferfee", &CostRecord::transferfee)
        .def_readwrite("others", &CostRecord::others)
        .def_readwrite("total", &CostRecord::total)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__repr__", &textOf<CostRecord>);

    // business and from hold any int, as the host's fields do; from is a word of
    // Python, so its attribute and argument are from_.
    py::class_<TradeRecord>(m, "TradeRecord", "One business of a trade manager")
        .def(py::init<>())
        .def(py::init([](const Stock& stock, const Datetime& datetime, int business,
                         double planPrice, double realPrice, double goalPrice, double number,
                         const CostRecord& cost, double stoploss, double cash, int from,
                         const std::string& remark) {
                 // The cast carries the number over without a check, so a code outside the
                 // enumeration is stored rather than refused. Only stock, datetime and business
                 // are required; a record made with just these has zero prices, number and cash, a
                 // default CostRecord, and PART_INVALID as its from_.
                 return TradeRecord(stock, datetime, static_cast<BUSINESS>(business), planPrice,
                                    realPrice, goalPrice, number, cost, stoploss, cash, from,
                                    remark);
             }),
             py::arg("stock"), py::arg("datetime"), py::arg("business"), py::arg("planPrice") = 0.0,
             py::arg("realPrice") = 0.0, py::arg("goalPrice") = 0.0, py::arg("number") = 0.0,
             py::arg("cost") = CostRecord(), py::arg("stoploss") = 0.0, py::arg("cash") = 0.0,
             py::arg("from_") = int(PART_INVALID), py::arg("remark") = "")
        .def_readwrite("stock", &TradeRecord::stock)
        .def_readwrite("datetime", &TradeRecord::datetime)
        .def_property(
            "business", [](const TradeRecord& t) { return t.business; },
            [](TradeRecord& t, int b) { t.business = static_cast<BUSINESS>(b); })
        .def_readwrite("planPrice", &TradeRecord::planPrice)
        .def_readwrite("realPrice", &TradeRecord::realPrice)
        .def_readwrite("goalPrice", &TradeRecord::goalPrice)
        .def_readwrite("number", &TradeRecord::number)
        .def_readwrite("stoploss", &TradeRecord::stoploss)
        .def_readwrite("cash", &TradeRecord::cash)
        .def_readwrite("cost", &TradeRecord::cost)
        .def_readwrite("from_", &TradeRecord::from)
        .def_readwrite("remark", &TradeRecord::remark)
        .def("isNull", &TradeRecord::isNull)
        .def("__repr__", &textOf<TradeRecord>);
    // Python gets a list-like class over the C++ vector instead of a converted copy. Indexing
    // refers to the stored element, so setting list[0].remark changes the record inside the list.
    // The elements reach Python through the TradeRecord class registered above.
    py::bind_vector<TradeRecordList>(m, "TradeRecordList");

    // The constructor takes eight doubles in a row after the stock and the two dates, and the
    // argument names are matched to them by position alone. Swapping two names, or changing the
    // C++ order, still compiles but fills the wrong fields, so keep both sides in step. With only
    // stock and takeDatetime given, cleanDatetime is a default Datetime and the amounts are zero.
    py::class_<PositionRecord>(m, "PositionRecord", "One position, open or closed")
        .def(py::init<>())
        .def(py::init<const Stock&, const Datetime&, const Datetime&, double, double, double,
                      double, double, double, double, double>(),
             py::arg("stock"), py::arg("takeDatetime"), py::arg("cleanDatetime") = Datetime(),
             py::arg("number") = 0.0, py::arg("stoploss") = 0.0, py::arg("goalPrice") = 0.0,
             py::arg("totalNumber") = 0.0, py::arg("buyMoney") = 0.0, py::arg("totalCost") = 0.0,
             py::arg("totalRisk") = 0.0, py::arg("sellMoney") = 0.0)
        .def_readwrite("stock", &PositionRecord::stock)
        .def_readwrite("takeDatetime", &PositionRecord::takeDatetime)
        .def_readwrite("cleanDatetime", &PositionRecord::cleanDatetime)
        .def_readwrite("number", &PositionRecord::number)
        .def_readwrite("stoploss", &PositionRecord::stoploss)
        .def_readwrite("goalPrice", &PositionRecord::goalPrice)
        .def_readwrite("totalNumber", &PositionRecord::totalNumber)
        .def_readwrite("buyMoney", &PositionRecord::buyMoney)
        .def_readwrite("totalCost", &PositionRecord::totalCost)
        .def_readwrite("totalRisk", &PositionRecord::totalRisk)
        .def_readwrite("sellMoney", &PositionRecord::sellMoney)
        .def("totalProfit", &PositionRecord::totalProfit)
        .def("isOpen", &PositionRecord::isOpen)
        .def("__repr__", &textOf<PositionRecord>);
    // Behaves as TradeRecordList does: indexing refers to the stored position, so an edit through
    // an element changes the list.
    py::bind_vector<PositionRecordList>(m, "PositionRecordList");

    // There is no constructor with arguments: Python makes a rule with the C++ defaults and then
    // sets its rates. Do so before passing it to TradeManager, since no method bound there gives
    // access to the manager's rule afterwards.
    py::class_<TradeCostRule>(m, "TradeCostRule",
                              "Commission with a minimum, and stamp tax on sells")
        .def(py::init<>())
        .def_readwrite("commissionRate", &TradeCostRule::commissionRate)
        .def_readwrite("minCommission", &TradeCostRule::minCommission)
        .def_readwrite("stampTaxRate", &TradeCostRule::stampTaxRate)
        .def("buyCost", &TradeCostRule::buyCost, py::arg("amount"))
        .def("sellCost", &TradeCostRule::sellCost, py::arg("amount"));

    // No constructor is bound, so Python cannot make this class directly, and there is no
    // trampoline class, so C++ does not call methods that a Python subclass overrides. The methods
    // with release_gil let other Python threads run while they work; their C++ code must not touch
    // Python objects unless it takes the GIL back.
    py::class_<TradeManagerBase, TradeManagerPtr>(m, "TradeManagerBase",
                                                  "The account of a trading system")
        .def("firstDatetime", &TradeManagerBase::firstDatetime)
        .def("lastDatetime", &TradeManagerBase::lastDatetime)
        .def("updateTo", &TradeManagerBase::updateTo, py::arg("datetime"))
        .def("getPositionList", &TradeManagerBase::getPositionList, release_gil())
        .def("getHistoryPositionList", &TradeManagerBase::getHistoryPositionList)
        .def("getPosition", &TradeManagerBase::getPosition, py::arg("datetime"), py::arg("stock"),
             release_gil())
        .def("getTradeList", &TradeManagerBase::getTradeList);

    // The queries come from the base class, so only the constructor, trading and cash methods are
    // bound here. A sell without number passes the host's null double, leaving its meaning to
    // TradeManager::sell. The explicit double() is needed because the default must be a type
    // pybind11 can convert, which the Null<double> object itself is not.
    py::class_<TradeManager, TradeManagerBase, std::shared_ptr<TradeManager>>(
        m, "TradeManager", "A small long-only trade manager driven by hand")
        .def(py::init<const Datetime&, double, const TradeCostRule&>(), py::arg("datetime"),
             py::arg("initCash"), py::arg("costRule") = TradeCostRule())
        .def("buy", &TradeManager::buy, py::arg("datetime"), py::arg("stock"), py::arg("number"),
             py::arg("ktype") = KQuery::DAY, release_gil())
        .def("sell", &TradeManager::sell, py::arg("datetime"), py::arg("stock"),
             py::arg("number") = double(Null<double>()), py::arg("ktype") = KQuery::DAY,
             release_gil())
        .def("initCash", &TradeManager::initCash)
        .def("currentCash", &TradeManager::currentCash);
}

}  // namespace qvx::python
