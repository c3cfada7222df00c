// Plug-ins by name and the data drivers they hand out, for Python code that
// builds its drivers itself (StockManager.init does all of it from settings):
//
//   plugin = quanvex311.getDataDriverPlugin("ledgerlink")
//   base = plugin.getBaseInfoDriver(); base.init({"host": "127.0.0.1", "port": "9000"})
//   kdata = plugin.getKDataDriver(); kdata.init({"host": "127.0.0.1", "port": "9000"})
//   quanvex311.StockManager.instance().loadData(base, None, kdata)
//
// Plug-ins are loaded through the stock manager's plug-in manager, the one
// StockManager.init uses, which is never destroyed: the drivers, and the
// stocks that read through them, keep their code in the plug-in libraries,
// which must stay loaded while any of them lives.
#include "quanvex/python/Bindings.h"

#include "quanvex/Parameter.h"
#include "quanvex/StockManager.h"
#include "quanvex/data/BaseInfoDriver.h"
#include "quanvex/data/BlockInfoDriver.h"
#include "quanvex/data/KDataDriver.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/DataDriverPluginInterface.h"

#include <fmt/format.h>

namespace py = pybind11;

namespace qvx::python {

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

// Loading a plug-in and naming the folder in an error both go through this one accessor, so the
// folder reported is that of the manager which was asked.
PluginManager& plugins() { return StockManager::getPluginManager(); }

}  // namespace

// Copies a Python dict into a Parameter, for the drivers' init here and for StockManager.init. It
// reads Python objects throughout, so the caller must hold the interpreter lock. The first bad key
// or value throws and the half-filled Parameter is dropped; an empty dict gives an empty
// Parameter.
Parameter toParameter(const py::dict& values) {
    Parameter p;
    for (const auto& [key, value] : values) {
        // Checked before the cast so that the caller gets a TypeError naming the offending type:
        // the key 1 gives "keys must be str, not int".
        if (!py::isinstance<py::str>(key)) {
            throw py::type_error("driver settings: keys must be str, not " +
                                 std::string(py::str(py::type::of(key).attr("__name__"))));
        }
        const std::string name = key.cast<std::string>();
        if (py::isinstance<py::str>(value)) {
            p.set<std::string>(name, value.cast<std::string>());
        } else if (py::isinstance<py::bool_>(value)) {
            // This test has to come before the one for int: bool is a subclass of int in Python,
            // so True would otherwise be stored as the number 1.
            p.set<bool>(name, value.cast<bool>());
        } else if (py::isinstance<py::int_>(value)) {
            // A Python int has no upper limit; one that does not fit 64 bits makes this cast
            // throw, so it is not cut short.
            const auto v = value.cast<int64_t>();
            // The stored type depends on the value: 9000 and 2147483647 are set as int, 2147483648
            // as int64_t.
            if (v >= INT32_MIN && v <= INT32_MAX)
                p.set(name, int(v));
            else
                p.set<int64_t>(name, v);
        } else if (py::isinstance<py::float_>(value)) {
            // Whole numbers do not get here: 5 was stored as an integer above, while 5.0 is stored
            // as a double.
            p.set<double>(name, value.cast<double>());
        } else {
            // None, lists and nested dicts end here. The message gives the setting's name and the
            // type found, not the value.
            throw py::type_error(
                fmt::format("driver settings: '{}' must be str, bool, int or float, not {}", name,
                            std::string(py::str(py::type::of(value).attr("__name__")))));
        }
    }
    return p;
}

namespace {

// Binds one driver interface; the three kinds differ only in type, name and doc string. The
// shared_ptr holder lets Python and C++ own a driver jointly, so it lives until the last owner
// lets go. No constructor is bound, so Python can get a driver only from C++ code that returns
// one.
template <typename Driver>
void bindDriver(py::module_& m, const char* name, const char* doc) {
    py::class_<Driver, std::shared_ptr<Driver>>(m, name, doc)
        .def("name", &Driver::name)
        .def(
            "init",
            [](Driver& d, const py::dict& settings) {
                // The dict is copied while the interpreter lock is still held; only then is the
                // lock released, so that other Python threads run while the driver connects. The
                // lock is taken back when release goes out of scope, also when init throws.
                Parameter p = toParameter(settings);
                py::gil_scoped_release release;
                return d.init(p);
            },
            py::arg("settings"),
            "Takes the settings (host, port, usr, pwd, db, ...) and connects; false on "
            "failure");
}

}  // namespace

void bindPlugins(py::module_& m) {
    bindDriver<KDataDriver>(m, "KDataDriver",
                            "A source of K-line, time-line and transaction records");
    bindDriver<BaseInfoDriver>(m, "BaseInfoDriver",
                               "A source of stocks, markets, holidays and weights");
    bindDriver<BlockInfoDriver>(m, "BlockInfoDriver", "A store of blocks of stocks");

    // With the nodelete holder, dropping the last Python reference leaves the plug-in object
    // alone, as it belongs to the plug-in manager.
    py::class_<PluginBase, std::unique_ptr<PluginBase, py::nodelete>>(m, "Plugin")
        .def("info", &PluginBase::info);
    // PluginBase is named as the base and must be registered first, or pybind11 fails at import.
    // It gives this class info() as well.
    py::class_<DataDriverPluginInterface, PluginBase,
               std::unique_ptr<DataDriverPluginInterface, py::nodelete>>(m, "DataDriverPlugin")
        .def("getKDataDriver", &DataDriverPluginInterface::getKDataDriver)
        .def("getBaseInfoDriver", &DataDriverPluginInterface::getBaseInfoDriver)
        .def("getBlockInfoDriver", &DataDriverPluginInterface::getBlockInfoDriver);

    m.def(
        "getPlugin",
        [](const std::string& name) -> PluginBase* {
            PluginBase* p = plugins().getPlugin(name);
            if (!p) {
                throw py::import_error(fmt::format(
                    "cannot load the plug-in {} from {} (see the log)", name, plugins().dir()));
            }
            return p;
        },
        py::arg("name"), py::return_value_policy::reference,
        "The plug-in lib<name>.so of the plug-in folder, loaded once and kept loaded");
    m.def(
        "getDataDriverPlugin",
        [](const std::string& name) {
            PluginBase* p = plugins().getPlugin(name);
            // dynamic_cast of a null pointer is null, so the one test below catches both a plug-in
            // that did not load and one of another kind; p then tells the two apart for the
            // message.
            auto* driver = dynamic_cast<DataDriverPluginInterface*>(p);
            if (!driver) {
                throw py::import_error(
                    p ? fmt::format("the plug-in {} is not a data-driver plug-in", name)
                      : fmt::format("cannot load the plug-in {} from {} (see the log)", name,
                                    plugins().dir()));
            }
            return driver;
        },
        py::arg("name"), py::return_value_policy::reference,
        "The data-driver plug-in lib<name>.so (e.g. ledgerlink)");
    m.def("getPluginDir", [] { return plugins().dir(); });
}

}  // namespace qvx::python
