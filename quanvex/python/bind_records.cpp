// The bar and weight records and their lists in Python.
#include "quanvex/python/Bindings.h"

#include <pybind11/operators.h>

namespace py = pybind11;

namespace qvx::python {

// Registers the market records as Python classes, each built from a datetime and optional figures,
// and then a list type for four of them. Bars, time-line points and transactions have writable
// attributes, whereas a weight event is fixed once built and is read through methods. The records
// that define == get no __hash__, so pybind11 makes them unhashable: they can be compared, but not
// put in a set or used as dict keys.
void bindRecords(py::module_& m) {
    // Only the datetime is required. The six prices and amounts are all doubles, so a swapped pair
    // goes unnoticed; the order is open, high, low, close, amount, count.
    py::class_<KRecord>(m, "KRecord", "One K-line bar")
        .def(py::init<>())
        .def(py::init<const Datetime&, double, double, double, double, double, double>(),
             py::arg("datetime"), py::arg("open") = 0.0, py::arg("high") = 0.0,
             py::arg("low") = 0.0, py::arg("close") = 0.0, py::arg("amount") = 0.0,
             py::arg("count") = 0.0)
        .def_readwrite("datetime", &KRecord::datetime)
        .def_readwrite("openPrice", &KRecord::openPrice)
        .def_readwrite("highPrice", &KRecord::highPrice)
        .def_readwrite("lowPrice", &KRecord::lowPrice)
        .def_readwrite("closePrice", &KRecord::closePrice)
        .def_readwrite("transAmount", &KRecord::transAmount)
        .def_readwrite("transCount", &KRecord::transCount)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__repr__", &textOf<KRecord>);

    py::class_<TimeLineRecord>(m, "TimeLineRecord", "One point of a time line")
        .def(py::init<>())
        .def(py::init<const Datetime&, double, double>(), py::arg("datetime"),
             py::arg("price") = 0.0, py::arg("vol") = 0.0)
        .def_readwrite("datetime", &TimeLineRecord::datetime)
        .def_readwrite("price", &TimeLineRecord::price)
        .def_readwrite("vol", &TimeLineRecord::vol)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__repr__", &textOf<TimeLineRecord>);

    // Kept in a variable because the DIRECT enum is nested in the class and has to be registered
    // between its creation and its members.
    py::class_<TransRecord> trans(m, "TransRecord", "One transaction");
    // py::arithmetic() adds ordering and bit operators to the enum. The direct property converts
    // without a range check: 7 written to it reads back as 7, though no DIRECT has that name.
    py::enum_<TransRecord::DIRECT>(trans, "DIRECT", py::arithmetic())
        .value("BUY", TransRecord::BUY)
        .value("SELL", TransRecord::SELL)
        .value("AUCTION", TransRecord::AUCTION)
        .export_values();
    // The direction holds any 32-bit value, also one outside the named ones,
    // so Python reads and writes it as an int (a DIRECT converts to one).
    trans.def(py::init<>())
        .def(py::init<const Datetime&, double, double, int>(), py::arg("datetime"),
             py::arg("price") = 0.0, py::arg("vol") = 0.0, py::arg("direct") = 0)
        .def_readwrite("datetime", &TransRecord::datetime)
        .def_readwrite("price", &TransRecord::price)
        .def_readwrite("vol", &TransRecord::vol)
        .def_property(
            "direct", [](const TransRecord& t) { return int(t.direct); },
            [](TransRecord& t, int d) { t.direct = static_cast<TransRecord::DIRECT>(d); })
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__repr__", &textOf<TransRecord>);

    // The values are methods, so Python writes w.bonus() here but r.openPrice for a bar. Only ==
    // is bound; Python derives != from it by inverting the result. Eight doubles follow the
    // datetime, which makes keyword arguments the clearer way to call the constructor.
    py::class_<StockWeight>(m, "StockWeight", "One ex-rights or ex-dividend event of a stock")
        .def(py::init<>())
        .def(py::init<const Datetime&, double, double, double, double, double, double, double,
                      double>(),
             py::arg("datetime"), py::arg("countAsGift") = 0.0, py::arg("countForSell") = 0.0,
             py::arg("priceForSell") = 0.0, py::arg("bonus") = 0.0, py::arg("increasement") = 0.0,
             py::arg("totalCount") = 0.0, py::arg("freeCount") = 0.0, py::arg("suogu") = 0.0)
        .def("datetime", &StockWeight::datetime)
        .def("countAsGift", &StockWeight::countAsGift)
        .def("countForSell", &StockWeight::countForSell)
        .def("priceForSell", &StockWeight::priceForSell)
        .def("bonus", &StockWeight::bonus)
        .def("increasement", &StockWeight::increasement)
        .def("totalCount", &StockWeight::totalCount)
        .def("freeCount", &StockWeight::freeCount)
        .def("suogu", &StockWeight::suogu)
        .def(py::self == py::self);

    // The figures are stored as float while Python's are doubles, so they lose digits: 0.1 reads
    // back as about 0.1000000015.
    py::class_<HistoryFinanceInfo>(m, "HistoryFinanceInfo",
                                   "A finance report: published, covering up to, its figures")
        .def(py::init<>())
        .def(py::init([](const Datetime& fileDate, const Datetime& reportDate,
                         std::vector<float> values) {
                 HistoryFinanceInfo h;
                 h.fileDate = fileDate;
                 h.reportDate = reportDate;
                 // values is the lambda's own copy, so it can be moved into the record instead of
                 // being copied again.
                 h.values = std::move(values);
                 return h;
             }),
             py::arg("fileDate"), py::arg("reportDate"), py::arg("values"))
        .def_readwrite("fileDate", &HistoryFinanceInfo::fileDate)
        .def_readwrite("reportDate", &HistoryFinanceInfo::reportDate)
        .def_readwrite("values", &HistoryFinanceInfo::values);

    // After their element types, so that the lists are shared with the other
    // modules rather than local to this one.
    py::bind_vector<KRecordList>(m, "KRecordList");
    // bind_vector gives the list Python's usual operations, and adds ==, count and remove because
    // the element type has an operator==. Indexing yields a reference into the vector:
    // points[0].price = 1.0 changes the point in the list itself.
    py::bind_vector<TimeLineList>(m, "TimeLineList");
    py::bind_vector<TransList>(m, "TransList");
    // Its elements have no setters, so an event is changed by putting a new StockWeight in its
    // place.
    py::bind_vector<StockWeightList>(m, "StockWeightList");
}

}  // namespace qvx::python
