// gridlens<suffix> (gridlens311 under Python 3.11): the Arrow views in Python.
//
// Every function takes the same road: its arguments arrive converted by
// pybind11 (host objects by reference, from the types that the host's module
// registered); the interpreter lock is released while the view builds its
// table and the table is written as an Arrow IPC stream into one buffer of
// the stream's size (the large views build their tables inside that buffer
// already, see arrow_stream.h); with the lock held again a numpy byte array
// over the stream's bytes, which keeps them alive, goes to pyarrow, whose
// table reads its arrays in place. Only those bytes cross to Python; the
// view's table is released before the call returns.
//
// The module defines no types of its own: the host's module (quanvex<suffix>)
// must be imported first, or the import fails with an ImportError that says
// so. A view's exception reaches Python with its text (a RuntimeError for
// qvx::exception); arguments of the wrong type raise pybind11's TypeError,
// which names the function and the types it takes.
#include "quanvex/python/PyHostTypes.h"  // before any other pybind11 header

#include "python_extra/arrow_stream.h"
#include "python_extra/arrow_views.h"
#include "quanvex/python/DataReadyWait.h"
#include "quanvex/python/ModuleStart.h"

#include "quanvex/Block.h"
#include "quanvex/StockManager.h"

#include <arrow/buffer.h>
#include <arrow/table.h>
#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace py = pybind11;

namespace qvx {

// The stream as a pyarrow.Table, with the interpreter lock held: a numpy byte
// array over the stream's bytes keeps the stream alive, and pyarrow reads the
// table's arrays in place from it.
py::object to_pyarrow_table(std::shared_ptr<arrow::Buffer> stream) {
    const uint8_t* bytes = stream->data();
    const auto size = static_cast<py::ssize_t>(stream->size());
    py::capsule owner(new std::shared_ptr<arrow::Buffer>(std::move(stream)),
                      [](void* p) { delete static_cast<std::shared_ptr<arrow::Buffer>*>(p); });
    py::array_t<uint8_t> array(size, bytes, owner);
    array.attr("flags").attr("writeable") = false;

    py::module_ pa = py::module_::import("pyarrow");
    py::module_ ipc = py::module_::import("pyarrow.ipc");
    py::object reader = pa.attr("BufferReader")(array);
    return ipc.attr("open_stream")(reader).attr("read_all")();
}

namespace {

// Whether obj is an instance of the Python type that the shared registry holds
// for T; a type that is not registered is no match.
template <typename T>
bool isInstanceOfHostType(const py::handle& obj) {
    py::handle type = py::detail::get_type_handle(typeid(T), /*throw_if_missing=*/false);
    return type && PyObject_IsInstance(obj.ptr(), type.ptr()) == 1;
}

}  // namespace

// The stocks of a Python argument, with the interpreter lock held: None gives
// none; a StockList is copied whole; a Block and the StockManager give their
// stock lists; any other sequence gives its items as stocks, in its order. An
// item that is no stock raises pybind11's cast error; a None item makes the
// call not match, so pybind11 tries the next overload and else raises
// TypeError.
StockList get_stock_list_from_python(const py::object& stks) {
    StockList result;
    if (stks.is_none()) return result;
    if (isInstanceOfHostType<StockList>(stks)) {
        result = stks.cast<const StockList&>();
    } else if (isInstanceOfHostType<Block>(stks)) {
        result = stks.cast<const Block&>().getStockList(std::function<bool(const Stock&)>());
    } else if (isInstanceOfHostType<StockManager>(stks)) {
        result = stks.cast<const StockManager&>().getStockList(std::function<bool(const Stock&)>());
    } else if (PySequence_Check(stks.ptr())) {
        const Py_ssize_t n = PySequence_Size(stks.ptr());
        if (n < 0) throw py::error_already_set();
        result.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(stks.ptr(), i));
            if (!item) throw py::error_already_set();
            result[size_t(i)] = item.cast<const Stock&>();
        }
    } else {
        QVX_THROW("Failed get StockList! Input stks must be Block, sm or sequenc(Stock)!");
    }
    return result;
}

namespace {

// Every road's end: the view, the writing of its IPC stream and the release
// of its table run without the interpreter lock (taken back also when one of
// them throws); the stream goes to pyarrow with the lock held.
template <typename View>
py::object viewToPyarrow(View view) {
    std::shared_ptr<arrow::Buffer> stream;
    {
        py::gil_scoped_release release;
        stream = ipcStream(view());
    }
    return to_pyarrow_table(std::move(stream));
}

// The views that wait for the data wait here first, where Ctrl-C can end the
// wait (the view's own wait then returns at once). True when the call had
// to wait: a load was under way.
bool waitForTheData() {
    const bool loading = !StockManager::instance().dataReady();
    python::waitDataReadyInterruptibly();
    return loading;
}

// A stock list taken while a load was under way (sm.getStockList() among the
// call's own arguments, evaluated before the call waits) holds none of the
// stocks that the load brings, and the view of it has no rows. A call that
// waited for a load and was given an empty list says so; the stock manager
// itself, as the stocks, is read after the wait and gives them all.
void warnOfAnEmptyListGivenDuringALoad(const char* view, const py::object& stks,
                                       const StockList& stocks) {
    if (!stocks.empty() || isInstanceOfHostType<StockManager>(stks)) return;
    const std::string text = fmt::format(
        "The {} was given no stocks while it waited for the stock manager's load: a stock list "
        "taken before the load ended (sm.getStockList() while init runs) holds none of the "
        "stocks it loads, so the view has no rows; pass the stock manager itself (sm) as the "
        "stocks to view those it holds once the load has ended",
        view);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

// The roads of the functions that take stocks: the stocks are converted with
// the lock held first, after the wait for the data.
template <typename View>
py::object stocksToPyarrow(const char* what, const py::object& stks, View view) {
    const bool waited = waitForTheData();
    const StockList stocks = get_stock_list_from_python(stks);
    if (waited) warnOfAnEmptyListGivenDuringALoad(what, stks, stocks);
    return viewToPyarrow([&] { return view(stocks); });
}

py::object get_market_view_pyarrow(const py::object& stks, const Datetime& date,
                                   const std::string& market) {
    return stocksToPyarrow("market view", stks, [&](const StockList& stocks) {
        return date.isNull() ? getMarketView(stocks, market) : getMarketView(stocks, date, market);
    });
}

py::object get_inds_view_pyarrow_by_query(const py::object& stks, const IndicatorList& inds,
                                          const KQuery& query, const std::string& market) {
    return stocksToPyarrow("indicators view", stks, [&](const StockList& stocks) {
        return getIndicatorsView(stocks, inds, query, market);
    });
}

py::object get_inds_view_pyarrow_by_date(const py::sequence& stks, const IndicatorList& inds,
                                         const Datetime& date, size_t cal_len,
                                         const std::string& ktype, const std::string& market,
                                         KQuery::RecoverType recoverType) {
    return stocksToPyarrow("indicators view", stks, [&](const StockList& stocks) {
        return getIndicatorsView(stocks, inds, date, cal_len, ktype, market, recoverType);
    });
}

py::object toPandas(const py::object& table) { return table.attr("to_pandas")(); }

const char* const kMarketViewDoc =
    "get_market_view(stks[, date=Datetime(), market='SH']) -> pandas.DataFrame\n"
    "\n"
    "    Get the market data of the given stocks at the given trading day, the suspended stocks "
    "without\n"
    "    data on that day are not included. If the date is not specified, the market data of the "
    "last\n"
    "    trading day is returned; if the real-time quotes are received at the same time, it is "
    "the\n"
    "    real-time quotes.\n"
    "\n"
    "    Note: This function depends on the daily data.\n"
    "    \n"
    "    :param list[Stock] stks: the stock list, or the stock manager (its stocks once a load\n"
    "           under way has ended; a list taken during the load holds none, and the view\n"
    "           of it warns)\n"
    "    :param Datetime date: get the market data of the given date\n"
    "    :param str market: the market code\n"
    "    :return: the latest market data of the given stock list\n"
    "    :rtype: pandas.DataFrame";

const char* const kIndsViewDoc =
    "get_inds_view(stks, inds, date[, cal_len=100, ktype=Query.DAY, market='SH', "
    "recoverType=KQuery.NO_RECOVER]) -> pandas.DataFrame)\n"
    "    \n"
    "    Mode 1: Get the result of each indicator of each security at the given date.\n"
    "\n"
    "      :param stks: the security list\n"
    "      :param list[Indicator] inds: the indicator list\n"
    "      :param Datetime date: the given date\n"
    "      :param int cal_len: the data length required by the calculation\n"
    "      :param str ktype: the K-line type\n"
    "      :param str market: the market used for date alignment\n"
    "      :param KQuery::RecoverType recoverType: the recover type (i.e. the forward/backward\n"
    "              adjustment)\n"
    "\n"
    "    Mode 2: Get the result of each indicator of each security calculated by the given Query, "
    "the\n"
    "    result contains all the trading dates of the given market included in the Query.\n"
    "    get_inds_view(stks, inds, query[, market='SH'])\n"
    "\n"
    "      :param stks: the security list\n"
    "      :param list[Indicator] inds: the indicator list\n"
    "      :param Query query: the query condition\n"
    "      :param str market: the market used for date alignment";

// The road of a function that takes one host object.
template <typename T, std::shared_ptr<arrow::Table> (*View)(const T&)>
py::object objectToPyarrow(const T& value) {
    return viewToPyarrow([&] { return View(value); });
}

// The host types the functions take, with their Python names for the message
// of an import before the host's module.
struct HostType {
    const std::type_info& type;
    const char* name;
};
const HostType kHostTypes[] = {
    {typeid(Datetime), "Datetime"},
    {typeid(KQuery), "KQuery"},
    {typeid(KQuery::RecoverType), "KQuery.RecoverType"},
    {typeid(Stock), "Stock"},
    {typeid(std::vector<Stock>), "StockList"},
    {typeid(Block), "Block"},
    {typeid(StockManager), "StockManager"},
    {typeid(Indicator), "Indicator"},
    {typeid(KData), "KData"},
    {typeid(std::vector<KRecord>), "KRecordList"},
    {typeid(std::vector<Datetime>), "DatetimeList"},
    {typeid(std::vector<TimeLineRecord>), "TimeLineList"},
    {typeid(std::vector<TransRecord>), "TransList"},
    {typeid(std::vector<StockWeight>), "StockWeightList"},
    {typeid(std::vector<TradeRecord>), "TradeRecordList"},
    {typeid(std::vector<PositionRecord>), "PositionRecordList"},
};

void requireHostTypes() {
    std::string missing;
    for (const HostType& t : kHostTypes) {
        if (!py::detail::get_type_info(t.type))
            missing += std::string(missing.empty() ? "" : ", ") + t.name;
    }
    if (!missing.empty()) {
        throw py::import_error(QVX_PY_MODULE_NAME_TEXT " needs the host types (" + missing +
                               ") of the host's module: import quanvex" QVX_PY_SUFFIX
                               " before " QVX_PY_MODULE_NAME_TEXT);
    }
}

// The function table, in registration order (also the order in which the
// overloads of one name are tried: the query mode of the indicators views
// before the date mode). The functions of one host object take it by position
// only.
void defineFunctions(py::module_& m) {
    const py::object sh = py::str("SH");
    const py::object null_date = py::cast(Datetime());
    const py::object day = py::str(KQuery::DAY);
    const py::object no_recover = py::cast(KQuery::NO_RECOVER);
    const py::object cal_len = py::int_(100);

    m.def("get_market_view_pyarrow", &get_market_view_pyarrow, py::arg("stks"),
          py::arg("date") = null_date, py::arg("market") = sh);
    m.def(
        "get_market_view",
        [](const py::sequence& stks, const Datetime& date, const std::string& market) {
            return toPandas(get_market_view_pyarrow(stks, date, market));
        },
        py::arg("stks"), py::arg("date") = null_date, py::arg("market") = sh, kMarketViewDoc);
    m.def("get_inds_view_pyarrow", &get_inds_view_pyarrow_by_query, py::arg("stks"),
          py::arg("inds"), py::arg("query"), py::arg("market") = sh);
    m.def("get_inds_view_pyarrow", &get_inds_view_pyarrow_by_date, py::arg("stks"), py::arg("inds"),
          py::arg("date"), py::arg("cal_len") = cal_len, py::arg("ktype") = day,
          py::arg("market") = sh, py::arg("recoverType") = no_recover);
    m.def(
        "get_inds_view",
        [](const py::sequence& stks, const IndicatorList& inds, const KQuery& query,
           const std::string& market) {
            return toPandas(get_inds_view_pyarrow_by_query(stks, inds, query, market));
        },
        py::arg("stks"), py::arg("inds"), py::arg("query"), py::arg("market") = sh);
    m.def(
        "get_inds_view",
        [](const py::sequence& stks, const IndicatorList& inds, const Datetime& date,
           size_t cal_len, const std::string& ktype, const std::string& market,
           KQuery::RecoverType recoverType) {
            return toPandas(get_inds_view_pyarrow_by_date(stks, inds, date, cal_len, ktype, market,
                                                          recoverType));
        },
        py::arg("stks"), py::arg("inds"), py::arg("date"), py::arg("cal_len") = cal_len,
        py::arg("ktype") = day, py::arg("market") = sh, py::arg("recoverType") = no_recover,
        kIndsViewDoc);
    m.def("krecords_to_pa", &objectToPyarrow<std::vector<KRecord>, getKRecordListStreamView>,
          "Convert the KRecordList to a pyarrow.Table object");
    m.def("timeline_to_pa", &objectToPyarrow<std::vector<TimeLineRecord>, getTimeLineListView>,
          "Convert the time-line records to a pyarrow.Table object");
    m.def("translist_to_pa", &objectToPyarrow<std::vector<TransRecord>, getTransRecordListView>,
          "Convert the transaction records to a pyarrow.Table object");
    m.def("weights_to_pa", &objectToPyarrow<std::vector<StockWeight>, getStockWeightListView>,
          "Convert the stock weight (ex-rights/ex-dividend) records to a pyarrow.Table object");
    m.def("dates_to_pa", &objectToPyarrow<std::vector<Datetime>, getDatetimeListView>,
          "Convert the Datetime list to a pyarrow.Table object");
    m.def("trades_to_pa", &objectToPyarrow<std::vector<TradeRecord>, getTradeRecordListView>,
          "Convert the trade records to a pyarrow.Table object");
    m.def("positions_to_pa",
          &objectToPyarrow<std::vector<PositionRecord>, getPositionRecordListView>,
          "Convert the position records to a pyarrow.Table object");
    m.def("kdata_to_pa", &objectToPyarrow<KData, getKDataStreamView>,
          "Convert the KData to a pyarrow.Table object");
    m.def("indicator_to_pa", &objectToPyarrow<Indicator, getIndicatorView>,
          "Convert the Indicator to a pyarrow.Table object");
    m.def("indicator_value_to_pa", &objectToPyarrow<Indicator, getIndicatorValueView>,
          "Convert the Indicator to a pyarrow.Table object, containing the values only, "
          "without the date/time information");
}

}  // namespace

}  // namespace qvx

QVX_PYTHON_MODULE(m) {
    qvx::requireHostTypes();
    qvx::defineFunctions(m);
}
