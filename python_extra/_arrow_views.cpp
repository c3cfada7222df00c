// gridlens<suffix> (gridlens311 under Python 3.11): the Arrow views in Python.
//
// Every function takes the same road: its arguments arrive converted by
// pybind11 (host objects by reference, from the types that the host's module
// registered), the interpreter lock is released while the view builds its
// table, and with the lock held again the table is written as an Arrow IPC
// stream into memory, the bytes are copied into a numpy byte array that owns
// them, and pyarrow reads the table back from that array. Only those bytes
// cross to Python; the view's table is released before the call returns.
//
// The module defines no types of its own: the host's module (quanvex<suffix>)
// must be imported first, or the import fails with an ImportError that says
// so. A view's exception reaches Python with its text (a RuntimeError for
// qvx::exception); arguments of the wrong type raise pybind11's TypeError,
// which names the function and the types it takes.
#include "quanvex/python/PyHostTypes.h"  // before any other pybind11 header

#include "quanvex/python/ModuleStart.h"
#include "python_extra/arrow_views.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

namespace py = pybind11;

namespace qvx {

namespace {

// The failure of a step that fails only when memory or a like resource runs
// out; the Arrow status text is kept, since nothing else says what happened.
template <typename T>
T valueOr(arrow::Result<T> result, const char* step) {
    if (!result.ok()) {
        throw qvx::exception(std::string(step) + ": " + result.status().ToString());
    }
    return result.MoveValueUnsafe();
}

}  // namespace

// The table as a pyarrow.Table, through an IPC stream in memory. Runs with the
// interpreter lock held.
py::object to_pyarrow_table(const std::shared_ptr<arrow::Table>& table) {
    QVX_CHECK(table, "Table is null!");
    std::shared_ptr<arrow::Buffer> buffer;
    {
        auto sink = valueOr(arrow::io::BufferOutputStream::Create(4096, arrow::default_memory_pool()),
                            "creating the IPC buffer");
        auto writer = valueOr(arrow::ipc::MakeStreamWriter(sink, table->schema(),
                                                           arrow::ipc::IpcWriteOptions::Defaults()),
                              "creating the IPC stream writer");
        QVX_CHECK(writer->WriteTable(*table).ok(), "Failed to write table to IPC stream!");
        QVX_CHECK(writer->Close().ok(), "Failed to close IPC writer!");
        buffer = valueOr(sink->Finish(), "finishing the IPC buffer");
    }
    // An array that owns a copy of the bytes: made empty and then filled,
    // which means the same under numpy 1 and 2 (no copy flag involved).
    py::array_t<uint8_t> bytes(static_cast<py::ssize_t>(buffer->size()));
    if (buffer->size() > 0) {
        std::memcpy(bytes.mutable_data(), buffer->data(), static_cast<size_t>(buffer->size()));
    }
    buffer.reset();

    py::module_ pa = py::module_::import("pyarrow");
    py::module_ ipc = py::module_::import("pyarrow.ipc");
    py::object reader = pa.attr("BufferReader")(bytes);
    return ipc.attr("open_stream")(reader).attr("read_all")();
}

namespace {

// The road of a function that takes one host object.
template <typename T, std::shared_ptr<arrow::Table> (*View)(const T&)>
py::object objectToPyarrow(const T& value) {
    std::shared_ptr<arrow::Table> table;
    {
        py::gil_scoped_release release;
        table = View(value);
    }
    py::object result = to_pyarrow_table(table);
    table.reset();
    return result;
}

// The host types the functions take, with their Python names for the message
// of an import before the host's module.
struct HostType {
    const std::type_info& type;
    const char* name;
};
const HostType kHostTypes[] = {
    {typeid(Datetime), "Datetime"},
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
        if (!py::detail::get_type_info(t.type)) missing += std::string(missing.empty() ? "" : ", ") + t.name;
    }
    if (!missing.empty()) {
        throw py::import_error(QVX_PY_MODULE_NAME_TEXT " needs the host types (" + missing +
                               ") of the host's module: import quanvex" QVX_PY_SUFFIX
                               " before " QVX_PY_MODULE_NAME_TEXT);
    }
}

// The function table, in registration order (also the order in which the
// overloads of one name are tried). The market view and the indicators views,
// which take stocks, and the trade, position and indicator views are added in
// their places as their views come.
void defineFunctions(py::module_& m) {
    m.def("krecords_to_pa", &objectToPyarrow<std::vector<KRecord>, getKRecordListView>,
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
    m.def("kdata_to_pa", &objectToPyarrow<KData, getKDataView>,
          "Convert the KData to a pyarrow.Table object");
}

}  // namespace

}  // namespace qvx

QVX_PYTHON_MODULE(m) {
    qvx::requireHostTypes();
    qvx::defineFunctions(m);
}
