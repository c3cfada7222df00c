// The "testing" submodule: hooks for tests of the host's Python side — a fake
// clock, installed translations, the process-wide thread pool and a capture
// of the host's log.
#include "quanvex/python/Bindings.h"

#include "quanvex/Log.h"
#include "quanvex/testing/MarketFixture.h"
#include "quanvex/utilities/Misc.h"
#include "quanvex/utilities/thread/GlobalStealThreadPool.h"

#include <map>
#include <memory>

namespace py = pybind11;

namespace qvx::python {

namespace {

// A capture that Python can end before the object is collected (close(), or
// leaving a with block).
class PyLogCapture {
public:
    // The inner capture is made here, at construction, so entering a with block adds nothing:
    // __enter__ only returns the same object.
    PyLogCapture() : m_capture(std::make_unique<LogCapture>()) {}

    // Destroying the capture drops its records too, so a test must call records() before close()
    // or before its with block ends. A second call finds a null pointer and does nothing.
    void close() { m_capture.reset(); }

    // Each call builds a new list of new dicts, so changing them in Python leaves the capture as
    // it was. It makes Python objects and so needs the GIL, which its binding keeps.
    py::list records() const {
        py::list out;
        if (!m_capture) return out;
        for (const LogRecord& r : m_capture->records()) {
            py::dict d;
            d["level"] = std::string(spdlog::level::to_string_view(r.level).data(),
                                     spdlog::level::to_string_view(r.level).size());
            d["message"] = r.message;
            d["file"] = r.file;
            d["line"] = r.line;
            d["function"] = r.function;
            out.append(d);
        }
        return out;
    }

    void clear() {
        if (m_capture) m_capture->clear();
    }

private:
    std::unique_ptr<LogCapture> m_capture;
};

}  // namespace

// pybind11 converts default arguments when def runs, so Datetime and TimeDelta must be registered
// before this is called; the module runs bindDatetime first for that reason.
void bindTesting(py::module_& m) {
    py::module_ t = m.def_submodule("testing", "Hooks for tests: clock, translations, pool, log");

    t.def("setFakeNow", &Datetime::setFakeNow, py::arg("now"),
          "While set, Datetime.now() returns this value");
    t.def("clearFakeNow", &Datetime::clearFakeNow);

    // The GIL is released only around the lambda, which touches nothing but C++ values. pybind11
    // converts the arguments before and the returned list after, with the GIL held.
    t.def(
        "syntheticKRecords",
        [](size_t n, const Datetime& start, const TimeDelta& step) {
            KRecordList out;
            out.reserve(n);
            Datetime d = start;
            for (size_t i = 0; i < n; ++i, d = d + step) {
                // Bar 1234 opens at 10 + 234 * 0.01 = 12.34, with high 12.39, low 12.29, close
                // 12.35, amount 1234000 and volume 100 + 2 = 102. Prices start over every 1000
                // bars.
                const double open = 10.0 + double(i % 1000) * 0.01;
                out.emplace_back(d, open, open + 0.05, open - 0.05, open + 0.01, 1000.0 * double(i),
                                 double(100 + i % 7));
            }
            return out;
        },
        py::arg("n"), py::arg("start") = Datetime(2000, 1, 3), py::arg("step") = Minutes(1),
        py::call_guard<py::gil_scoped_release>(),
        "n bars from start, one per step: open 10 + (i % 1000) / 100, high open + 0.05, "
        "low open - 0.05, close open + 0.01, amount 1000 i, volume 100 + i % 7");

    py::class_<MarketSpec>(t, "MarketSpec", "What MarketFixture.build makes")
        .def(py::init<>())
        .def(py::init([](size_t stocks, const Datetime& firstDay, size_t days, bool withMinutes,
                         uint64_t seed, const std::string& market) {
                 // holidays and halfDays are not arguments here; Python sets them as attributes
                 // afterwards. A call with no arguments matches the plain constructor above first,
                 // so it takes the struct's own defaults, not the ones listed below.
                 MarketSpec s;
                 s.stocks = stocks;
                 s.firstDay = firstDay;
                 s.days = days;
                 s.withMinutes = withMinutes;
                 s.seed = seed;
                 s.market = market;
                 return s;
             }),
             py::arg("stocks") = 3, py::arg("firstDay") = Datetime(2020, 1, 2),
             py::arg("days") = 60, py::arg("withMinutes") = false, py::arg("seed") = 1,
             py::arg("market") = "SH")
        .def_readwrite("stocks", &MarketSpec::stocks)
        .def_readwrite("firstDay", &MarketSpec::firstDay)
        .def_readwrite("days", &MarketSpec::days)
        .def_readwrite("withMinutes", &MarketSpec::withMinutes)
        .def_readwrite("seed", &MarketSpec::seed)
        .def_readwrite("holidays", &MarketSpec::holidays)
        .def_readwrite("halfDays", &MarketSpec::halfDays)
        .def_readwrite("market", &MarketSpec::market);
    // No constructor is bound, so Python gets a fixture only from build. MarketSpec must be
    // registered first, as build's default spec is converted here.
    py::class_<MarketFixture>(t, "MarketFixture",
                              "An in-memory market in the stock manager (see MarketFixture.h)")
        .def_static("build", &MarketFixture::build, py::arg("spec") = MarketSpec(),
                    py::call_guard<py::gil_scoped_release>(),
                    "Resets the stock manager and fills it as the spec says")
        .def("spec", &MarketFixture::spec)
        .def("index", &MarketFixture::index)
        .def("stocks", &MarketFixture::stocks)
        .def("tradingDays", &MarketFixture::tradingDays);

    t.def("setTranslations", &setTranslations, py::arg("table"),
          "Installs translations of host texts (an empty dict removes them)");

    // If replacing the pool waits for a worker that needs the GIL, holding it here would block
    // both threads, hence the release.
    t.def("initPool", &init_global_steal_thread_pool, py::arg("workers") = 0,
          py::call_guard<py::gil_scoped_release>(),
          "Makes the process-wide thread pool (0 workers: one per hardware thread), "
          "replacing the one there is");
    t.def("releasePool", &release_global_steal_thread_pool,
          py::call_guard<py::gil_scoped_release>());
    // Without a pool this does nothing. The global pointer is left set, so poolWorkerNum still
    // asks the stopped pool.
    t.def(
        "stopPool",
        [] {
            if (global_steal_thread_pool) global_steal_thread_pool->stop();
        },
        py::call_guard<py::gil_scoped_release>(),
        "Stops the pool but keeps it, so that submitting to it fails");
    t.def("poolWorkerNum", [] {
        return global_steal_thread_pool ? global_steal_thread_pool->worker_num() : size_t(0);
    });

    // __exit__ closes the capture and returns None, so an exception raised inside the with block
    // still reaches the test.
    py::class_<PyLogCapture>(t, "LogCapture", "Captures the host's log records while open")
        .def(py::init<>())
        .def("records", &PyLogCapture::records, "Dicts of level, message, file, line and function")
        .def("clear", &PyLogCapture::clear)
        .def("close", &PyLogCapture::close)
        .def(
            "__enter__", [](PyLogCapture& c) -> PyLogCapture& { return c; },
            py::return_value_policy::reference)
        .def("__exit__", [](PyLogCapture& c, py::args) { c.close(); });
}

}  // namespace qvx::python
