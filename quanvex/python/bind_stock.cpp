// Stock, KData, Block, MarketInfo and the StockManager in Python, with the
// fixture hooks that let tests fill a market without a database; the host's
// start-up (StockManager.init, initThreadPool) and the Python error for work
// that needs the process-wide thread pool when there is none.
//
// Calls that may read from a driver (K data, calendars, loading) or wait run
// with the interpreter lock released.
#include "quanvex/python/Bindings.h"
#include "quanvex/python/DataReadyWait.h"

#include "quanvex/KData.h"
#include "quanvex/StockManager.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <fmt/format.h>
#include <pybind11/operators.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace qvx::python {

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

// Turns a Python index into a position for KData's __getitem__, with negative values counting from
// the end. For size 5, -1 gives 4 and -5 gives 0, while -6 becomes -1 and throws, as does 5. With
// size 0 every index throws.
size_t checkedIndex(py::ssize_t i, size_t size) {
    if (i < 0) i += py::ssize_t(size);
    // The sign is tested before the conversion to size_t, so the second comparison sees only
    // non-negative values.
    if (i < 0 || size_t(i) >= size) throw py::index_error("index out of range");
    return size_t(i);
}

// Work on the pool (the views over several stocks, indicators over a block)
// without a pool: a RuntimeError that says what to call. The translator sits
// in the registry the modules share, so it also serves calls into gridlens.
void translateNoThreadPool(std::exception_ptr p) {
    // pybind11 hands the exception over as a pointer, and rethrowing it is the way to learn its
    // type. Only NoThreadPoolError is caught; anything else leaves this function again, which
    // tells pybind11 to try the next translator.
    try {
        if (p) std::rethrow_exception(p);
    } catch (const NoThreadPoolError& e) {
        const std::string text = fmt::format(
            "There is no thread pool: call {0}.StockManager.instance().init(...) (which makes "
            "it) or {0}.initThreadPool() first. ({1})",
            QVX_PY_MODULE_NAME_TEXT, e.what());
        // Setting the Python error and returning normally marks the exception as handled.
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
}

// StockManager.init on a thread of its own, waited for with the interpreter
// lock released and taken back about every 100 ms to run Python's signal
// handlers: Ctrl-C (KeyboardInterrupt) ends the call at once, although a
// driver may sit in a read of a server that does not answer for as long as
// its time-outs allow. The start-up is then given up (StockManager::stopInit):
// the manager is as it was before the call, and the thread, which keeps
// nothing it read, ends once that read has.
void initInterruptibly(StockManager& sm, const Parameter& base, const Parameter& block,
                       const Parameter& kdata) {
    // What the start-up thread reports back. The mutex guards done and error; error is written
    // before done is set, so whoever sees done as true also sees the final error, which is null on
    // success.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done_cond;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared ownership is needed because the caller may leave on Ctrl-C while the detached thread
    // still runs and later writes its result here. On the caller's stack, the object would be gone
    // by then.
    auto outcome = std::make_shared<Outcome>();
    // The same flag goes to init and to stopInit, which ties the request to give up to this one
    // start-up. It is shared for the same reason as the outcome.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        // Covers the start of the thread and the whole wait, so other Python threads keep running.
        // It is declared before the mutex lock and therefore destroyed after it: the mutex is let
        // go before the interpreter lock is taken back.
        py::gil_scoped_release release;
        // The settings and both shared pointers are captured by value, since the thread can
        // outlive this call and its reference parameters. Only the manager is captured by
        // reference, as it is the one of the process and Python never deletes it.
        std::thread([&sm, base, block, kdata, stop, outcome] {
            std::exception_ptr error;
            try {
                sm.init(base, block, kdata, stop);
            } catch (...) {
                // An exception that left the thread's function would end the process through
                // std::terminate, so it is carried over to the waiting thread instead.
                error = std::current_exception();
            }
            // Taken only after init has returned, so the waiting side can check its condition
            // during the load. Setting done under the mutex also means that the waiter can not
            // miss the notification between testing done and going to sleep.
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->error = error;
            outcome->done = true;
            outcome->done_cond.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(outcome->mutex);
        // Returns true as soon as done is set, also when the thread finished before the wait
        // began, and false once 100 ms pass without it. Spurious wake-ups are absorbed by the
        // predicate, so the body runs only after a time-out.
        while (!outcome->done_cond.wait_for(lock, std::chrono::milliseconds(100),
                                            [&] { return outcome->done; })) {
            // The mutex is let go before the interpreter lock is asked for. Getting that lock can
            // take a while and a signal handler may run any Python code; the start-up thread must
            // be able to store its result meanwhile.
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                // Non-zero means that a handler raised, with the Python error already set. Python
                // runs signal handlers in its main thread only, so a call of init from another
                // Python thread is not ended by Ctrl-C.
                if (PyErr_CheckSignals() != 0) {
                    // The start-up is given up before the exception leaves, because afterwards
                    // nobody waits for the thread any more.
                    sm.stopInit(stop);
                    // Takes over the pending Python error, which needs the interpreter lock, so it
                    // is thrown inside the scope that holds it. The mutex is not held at this
                    // point, and unwinding leaves it alone.
                    throw py::error_already_set();
                }
            }
            // wait_for requires the mutex to be held when it is called.
            lock.lock();
        }
    }
    // Reached only when done was seen, so the thread no longer writes to outcome and no lock is
    // needed. The interpreter lock is held again here, as the translation of the exception into a
    // Python error requires.
    if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace

// Registers the market model from the inside out: Stock before its list, before KData and before
// Block. The order matters for defaults such as Stock() and KQuery() in KData.fromRecords, which
// are converted at import; KQuery, Datetime and TimeDelta must therefore be registered before this
// function runs. Methods guarded by release_gil have their arguments converted before the lock is
// released and their result converted after it is back.
void bindStock(py::module_& m) {
    py::register_exception_translator(&translateNoThreadPool);
    m.def(
        "initThreadPool",
        [](size_t workers) {
            // The call can wait for running work to end; workers is a plain number by now, so
            // nothing in the body needs the interpreter lock.
            py::gil_scoped_release release;
            init_global_steal_thread_pool(workers);
        },
        py::arg("workers") = 0,
        "Makes the process-wide thread pool that the views and indicators over many stocks "
        "run on (0 workers: one per hardware thread), replacing the one there is once the "
        "views and indicators running on it have ended (it waits for them); StockManager.init "
        "makes it when there is none. Raises RuntimeError when called from work on the pool.");
    m.def(
        "haveThreadPool", [] { return global_steal_thread_pool != nullptr; },
        "Whether the process-wide thread pool exists");

    // __hash__ has to agree with ==: stocks that compare equal must have the same market_code, or
    // sets and dicts would treat them as different keys. Binding == alone would make pybind11 set
    // __hash__ to None. The setters and getHistoryFinance run with the interpreter lock held,
    // unlike the getters that may reach a driver.
    py::class_<Stock>(m, "Stock", "A handle to a stock's shared data; Stock() is null")
        .def(py::init<>())
        .def(py::init<const std::string&, const std::string&, const std::string&>(),
             py::arg("market"), py::arg("code"), py::arg("name") = "")
        .def("isNull", &Stock::isNull)
        .def("market", &Stock::market)
        .def("code", &Stock::code)
        .def("market_code", &Stock::market_code)
        .def("name", &Stock::name)
        .def("type", &Stock::type)
        .def("valid", &Stock::valid)
        .def("precision", &Stock::precision)
        .def("getKData", &Stock::getKData, py::arg("query"), release_gil())
        .def("getKRecordList", &Stock::getKRecordList, py::arg("query"), release_gil())
        .def("getDatetimeList", &Stock::getDatetimeList, py::arg("query"), release_gil())
        .def("getCount", &Stock::getCount, py::arg("ktype") = KQuery::DAY, release_gil())
        .def("getTimeLineList", &Stock::getTimeLineList, py::arg("query"), release_gil())
        .def("getTransList", &Stock::getTransList, py::arg("query"), release_gil())
        .def("getWeight", &Stock::getWeight, py::arg("start") = Datetime::min(),
             py::arg("end") = Datetime(), release_gil())
        .def("getMarketValue", &Stock::getMarketValue, py::arg("date"), py::arg("ktype"),
             release_gil())
        .def("setKRecordList", &Stock::setKRecordList, py::arg("ktype"), py::arg("records"))
        .def("setTimeLineList", &Stock::setTimeLineList, py::arg("records"))
        .def("setTransList", &Stock::setTransList, py::arg("records"))
        .def("setWeightList", &Stock::setWeightList, py::arg("weights"))
        .def("getHistoryFinance", &Stock::getHistoryFinance)
        .def("setHistoryFinance", &Stock::setHistoryFinance, py::arg("reports"))
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__hash__", [](const Stock& s) { return std::hash<std::string>()(s.market_code()); })
        .def("__str__", &Stock::str)
        .def("__repr__", [](const Stock& s) { return "Stock(" + s.str() + ")"; });
    py::bind_vector<StockList>(m, "StockList");

    // Building from a stock and a query may read from a driver and so releases the interpreter
    // lock; fromRecords takes bars already in memory and keeps it. Indexing returns a copy, so
    // changing k[0] leaves the KData as it was. Iteration walks raw pointers into the bars, and
    // keep_alive<0, 1> holds the KData for as long as the iterator exists; without it, iterating
    // over a temporary would read freed memory.
    py::class_<KData>(m, "KData", "The bars of one stock for one query")
        .def(py::init<>())
        .def(py::init<const Stock&, const KQuery&>(), py::arg("stock"), py::arg("query"),
             release_gil())
        .def_static(
            "fromRecords",
            [](const KRecordList& records, const Stock& stock, const KQuery& query,
               size_t startPos) { return KData(stock, query, records, startPos); },
            py::arg("records"), py::arg("stock") = Stock(), py::arg("query") = KQuery(),
            py::arg("startPos") = 0, "A KData of the given bars (a fixture)")
        .def("empty", &KData::empty)
        .def("size", &KData::size)
        .def("__len__", &KData::size)
        .def("__getitem__",
             [](const KData& k, py::ssize_t i) { return k[checkedIndex(i, k.size())]; })
        .def(
            "__iter__",
            [](const KData& k) { return py::make_iterator(k.data(), k.data() + k.size()); },
            py::keep_alive<0, 1>())
        .def("getKRecord", &KData::getKRecord, py::arg("pos"))
        .def("getDatetimeList", &KData::getDatetimeList)
        .def("getStock", &KData::getStock)
        .def("getQuery", &KData::getQuery)
        .def("startPos", &KData::startPos)
        .def("lastPos", &KData::lastPos)
        .def(py::self == py::self)
        .def(py::self != py::self);

    // add and have each take a Stock or a market code string, and pybind11 picks the overload by
    // the argument's type; remove takes the code only. overload_cast is needed wherever the C++
    // name has several signatures, since its address alone would be ambiguous. Blocks define ==
    // without __hash__, so they can not be dict keys.
    py::class_<Block>(m, "Block", "A named group of stocks under a category")
        .def(py::init<>())
        .def(py::init<const std::string&, const std::string&>(), py::arg("category"),
             py::arg("name"))
        .def(py::init<const std::string&, const std::string&, const StockList&>(),
             py::arg("category"), py::arg("name"), py::arg("stocks"))
        .def("category", py::overload_cast<>(&Block::category, py::const_))
        .def("name", py::overload_cast<>(&Block::name, py::const_))
        .def("add", py::overload_cast<const Stock&>(&Block::add), py::arg("stock"))
        .def("add", py::overload_cast<const std::string&>(&Block::add), py::arg("market_code"))
        .def("remove", &Block::remove, py::arg("market_code"))
        .def("have", py::overload_cast<const Stock&>(&Block::have, py::const_), py::arg("stock"))
        .def("have", py::overload_cast<const std::string&>(&Block::have, py::const_),
             py::arg("market_code"))
        .def("clear", &Block::clear)
        .def("size", &Block::size)
        .def("__len__", &Block::size)
        .def("empty", &Block::empty)
        .def("getIndexStock", &Block::getIndexStock)
        .def("setIndexStock", &Block::setIndexStock, py::arg("stock"))
        .def("getStockList", [](const Block& b) { return b.getStockList(); })
        .def(py::self == py::self)
        .def(py::self != py::self);

    // The defaults give two sessions, 9:30 to 11:30 and 13:00 to 15:00, each as a TimeDelta of
    // days, hours and minutes: TimeDelta(0, 9, 30) is 9 hours 30 minutes. A market has no setters
    // in Python, so other hours mean building a new MarketInfo.
    py::class_<MarketInfo>(m, "MarketInfo", "A market: its index code and trading hours")
        .def(py::init<>())
        .def(py::init<const std::string&, const std::string&, const std::string&,
                      const std::string&, const Datetime&, const TimeDelta&, const TimeDelta&,
                      const TimeDelta&, const TimeDelta&>(),
             py::arg("market"), py::arg("name"), py::arg("description"), py::arg("code"),
             py::arg("lastDate") = Datetime(), py::arg("openTime1") = TimeDelta(0, 9, 30),
             py::arg("closeTime1") = TimeDelta(0, 11, 30), py::arg("openTime2") = TimeDelta(0, 13),
             py::arg("closeTime2") = TimeDelta(0, 15))
        .def("market", &MarketInfo::market)
        .def("name", &MarketInfo::name)
        .def("description", &MarketInfo::description)
        .def("code", &MarketInfo::code)
        .def("lastDate", &MarketInfo::lastDate)
        .def("openTime1", &MarketInfo::openTime1)
        .def("closeTime1", &MarketInfo::closeTime1)
        .def("openTime2", &MarketInfo::openTime2)
        .def("closeTime2", &MarketInfo::closeTime2);

    // The one stock manager of the process: never deleted from Python.
    py::class_<StockManager, std::unique_ptr<StockManager, py::nodelete>>(m, "StockManager",
                                                                          "The host's market model")
        .def_static("instance", &StockManager::instance, py::return_value_policy::reference)
        .def("getStock", &StockManager::getStock, py::arg("market_code"))
        .def("__getitem__", &StockManager::getStock, py::arg("market_code"))
        .def("getStockList", [](const StockManager& sm) { return sm.getStockList(); })
        .def("size", &StockManager::size)
        .def("__len__", &StockManager::size)
        .def("getMarketInfo", &StockManager::getMarketInfo, py::arg("market"))
        .def("getAllMarket", &StockManager::getAllMarket)
        .def("getMarketStock", &StockManager::getMarketStock, py::arg("market"))
        .def("getTradingCalendar", &StockManager::getTradingCalendar, py::arg("query"),
             py::arg("market") = "SH", release_gil())
        .def("isHoliday", &StockManager::isHoliday, py::arg("date"))
        .def("getBlock", &StockManager::getBlock, py::arg("category"), py::arg("name"),
             release_gil())
        .def("getBlockList",
             py::overload_cast<const std::string&>(&StockManager::getBlockList, py::const_),
             py::arg("category"), release_gil())
        .def("getBlockList", py::overload_cast<>(&StockManager::getBlockList, py::const_),
             release_gil())
        .def("getCategoryList", &StockManager::getCategoryList, release_gil())
        .def(
            "waitDataReady", [](const StockManager&) { waitDataReadyInterruptibly(); },
            "Returns when the market data are ready; waits while a load is under way (Ctrl-C "
            "ends the wait); raises RuntimeError when no load is under way and no data are "
            "loaded (call init first)")
        .def("dataReady", &StockManager::dataReady)
        .def("setDataReady", &StockManager::setDataReady, py::arg("ready"))
        .def(
            "init",
            [](StockManager& sm, const py::dict& baseInfoParam, const py::object& blockParam,
               const py::dict& kdataParam) {
                // All settings are converted before the start-up thread exists, so a wrong key or
                // value raises TypeError with the market untouched. Arguments one and three are
                // declared as dicts, so pybind11 rejects other types before this body runs.
                const Parameter base = toParameter(baseInfoParam);
                // Declared as a plain object because None would not be accepted for a dict
                // parameter. None becomes an empty Parameter, which has no "type" and so asks for
                // no block driver.
                const Parameter block =
                    blockParam.is_none() ? Parameter() : toParameter(blockParam.cast<py::dict>());
                const Parameter kdata = toParameter(kdataParam);
                // init carries no release_gil guard, unlike loadData: the conversions above need
                // the interpreter lock, and initInterruptibly expects to be entered with it held,
                // releasing it itself.
                initInterruptibly(sm, base, block, kdata);
            },
            py::arg("baseInfoParam"), py::arg("blockParam"), py::arg("kdataParam"),
            "The host's start-up: makes the thread pool when there is none, gets the "
            "base-information, block and K-data drivers from the data-driver plug-in that "
            "each dict's \"type\" names (e.g. \"ledgerlink\"), initialises each with its "
            "dict (host, port, usr, pwd, db, ...) and loads the market. blockParam None (or "
            "without \"type\"): no block driver. The base-information settings are also those "
            "the factor store connects with. Raises RuntimeError when a driver is missing or "
            "the market can not be read whole; the market held before then stays. Ctrl-C "
            "ends it at once (KeyboardInterrupt), and gives it up: a read of a driver that is "
            "under way ends in the background within the driver's time-outs, and keeps "
            "nothing.")
        .def("loadData", &StockManager::loadData, py::arg("base"), py::arg("block"),
             py::arg("kdata"), release_gil(),
             "Loads the market model from the drivers (any may be None) and marks the data "
             "ready; raises RuntimeError when a read fails, keeping the market held before")
        // The fixture API.
        .def("reset", &StockManager::reset)
        .def("addStock", &StockManager::addStock, py::arg("stock"))
        .def("addMarketInfo", &StockManager::addMarketInfo, py::arg("info"))
        .def("addHoliday", &StockManager::addHoliday, py::arg("date"))
        .def("addBlock", &StockManager::addBlock, py::arg("block"));
}

}  // namespace qvx::python
