// Indicator and the host's indicator functions in Python. An IndicatorList
// is a Python list of indicators (converted, not opaque).
#include "quanvex/python/Bindings.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/utilities/ParamValue.h"

#include <pybind11/operators.h>

namespace py = pybind11;

namespace qvx::python {

namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

// A value of Python as the parameter type the host keeps for it; empty for
// a value of any other Python type.
boost::any hostParamValue(const py::handle& value) {
    // The bool test must come before the int test, because Python's bool is a subclass of int:
    // True would otherwise be kept as the int 1.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    // A Python int stays an int even for a parameter meant as a double, so 5 and 5.0 arrive as
    // different types. A value beyond int's range makes the cast throw.
    if (py::isinstance<py::int_>(value)) return value.cast<int>();
    if (py::isinstance<py::float_>(value)) return value.cast<double>();
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    // Only the bound DatetimeList class passes; a plain Python list of Datetime is not an instance
    // of it and ends in the empty result.
    if (py::isinstance<DatetimeList>(value)) return value.cast<DatetimeList>();
    return boost::any();
}

// The generic lambda receives the value in its concrete C++ type, and the other callback turns an
// unsupported Python type into a TypeError that names the parameter. The casts read Python
// objects, so the binding of this function must keep the interpreter lock.
void setParam(Indicator& ind, const std::string& name, const py::handle& value) {
    visitParamValue(
        hostParamValue(value), [&](const auto& x) { ind.setParam(name, x); },
        [&name] {
            throw py::type_error("setParam: the value of '" + name +
                                 "' must be a bool, int, float, str or DatetimeList");
        });
}

// Negative positions count from the end: with size 5, -1 becomes 4, while -6 becomes -1 and
// raises. The IndexError also ends a Python for loop, which walks an object without __iter__ by
// calling __getitem__ from 0 until that error.
size_t checkedPos(const Indicator& ind, py::ssize_t i) {
    if (i < 0) i += py::ssize_t(ind.size());
    if (i < 0 || size_t(i) >= ind.size()) throw py::index_error("index out of range");
    return size_t(i);
}

// f() makes a leaf to bind later, f(k) binds it to the K data at once.
template <Indicator (*Leaf)(), Indicator (*Bound)(const KData&)>
void defLeaf(py::module_& m, const char* name, const char* doc) {
    m.def(name, Leaf, doc);
    // The guard drops the lock only around the C++ call, after the arguments are converted and
    // before the result is, so the bound function must not touch Python objects.
    m.def(name, Bound, py::arg("kdata"), release_gil(), doc);
}

}  // namespace

// KData must be registered earlier for the calls that take it. The two __call__ forms are chosen
// by argument type, KData or Indicator. As __len__ is defined and __bool__ is not, an indicator of
// size 0 is false in a Python condition.
void bindIndicator(py::module_& m) {
    py::class_<Indicator>(m, "Indicator",
                          "A handle to an indicator; copies share it, clone() copies it")
        .def(py::init<>())
        .def("empty", &Indicator::empty)
        .def("name", py::overload_cast<>(&Indicator::name, py::const_))
        .def("name", py::overload_cast<const std::string&>(&Indicator::name), py::arg("name"))
        .def("formula", &Indicator::formula)
        .def("size", &Indicator::size)
        .def("__len__", &Indicator::size)
        .def("discard", &Indicator::discard)
        .def("getResultNumber", &Indicator::getResultNumber)
        .def("get", &Indicator::get, py::arg("pos"), py::arg("result") = 0)
        .def("__getitem__",
             [](const Indicator& ind, py::ssize_t i) { return ind.get(checkedPos(ind, i)); })
        .def("back", &Indicator::back, py::arg("result") = 0)
        .def("getResult", &Indicator::getResult, py::arg("result"))
        .def("getResultAsPriceList", &Indicator::getResultAsPriceList, py::arg("result"))
        .def("getDatetimeList", &Indicator::getDatetimeList)
        .def("getContext", &Indicator::getContext)
        .def("setContext", &Indicator::setContext, py::arg("kdata"), release_gil())
        .def("haveParam", &Indicator::haveParam, py::arg("name"))
        .def("setParam", &setParam, py::arg("name"), py::arg("value"),
             "Sets a parameter (bool, int, float, str or DatetimeList) and recalculates")
        .def("clone", &Indicator::clone)
        .def(
            "__call__", [](const Indicator& ind, const KData& k) { return ind(k); },
            py::arg("kdata"), release_gil(), "A calculated clone bound to the K data")
        .def(
            "__call__", [](const Indicator& ind, const Indicator& x) { return ind(x); },
            py::arg("ind"), release_gil(), "This operator applied to the indicator")
        .def(py::self + py::self)
        .def(py::self / py::self)
        .def("__str__", &Indicator::str)
        .def("__repr__", [](const Indicator& ind) { return "Indicator(" + ind.formula() + ")"; });

    // With PRICELIST(values, 3) this form fails to match, as 3 is no DatetimeList, and the next
    // one takes 3 as discard.
    m.def("PRICELIST", py::overload_cast<const PriceList&, const DatetimeList&, size_t>(&PRICELIST),
          py::arg("values"), py::arg("dates"), py::arg("discard") = 0,
          "Given values on given dates; the first discard count as missing");
    m.def("PRICELIST", py::overload_cast<const PriceList&, size_t>(&PRICELIST), py::arg("values"),
          py::arg("discard") = 0, "Given values without dates");
    m.def("ALIGN", &ALIGN, py::arg("dates"), py::arg("fill_null") = true,
          "One value per date, applied with the call: ALIGN(dates)(ind)");
    m.def("SLICE", &SLICE, py::arg("start"), py::arg("end"), py::arg("result_index") = -1);
    m.def("CVAL", &CVAL, py::arg("value") = 0.0, py::arg("discard") = 0);

    // The template parameter types select the right C++ overload of each name, so a function added
    // here needs both the form without arguments and the one taking KData.
    defLeaf<&KDATA, &KDATA>(m, "KDATA", "Open, high, low, close, amount and volume");
    defLeaf<&CLOSE, &CLOSE>(m, "CLOSE", "The close of each bar");
    defLeaf<&OPEN, &OPEN>(m, "OPEN", "The open of each bar");
    defLeaf<&HIGH, &HIGH>(m, "HIGH", "The high of each bar");
    defLeaf<&LOW, &LOW>(m, "LOW", "The low of each bar");
    defLeaf<&AMO, &AMO>(m, "AMO", "The amount of each bar");
    defLeaf<&VOL, &VOL>(m, "VOL", "The volume of each bar");
    defLeaf<&HSL, &HSL>(m, "HSL", "Turnover: volume / circulating shares, a fraction");
    defLeaf<&ZONGGUBEN, &ZONGGUBEN>(m, "ZONGGUBEN", "Total shares at each bar");
    defLeaf<&LIUTONGPAN, &LIUTONGPAN>(m, "LIUTONGPAN", "Circulating shares at each bar");
    // There is no K-data form here; the context is given afterwards, through a call or setContext.
    m.def("FINANCE", &FINANCE, py::arg("field"),
          "A figure of the stock's finance reports in effect at each bar; parameter dynamic");

    // The form with only n gives an operator to apply later, as in MA(5)(CLOSE()); MA(CLOSE(), 5)
    // takes its input at once and runs without the lock. A function pointer carries no default
    // arguments, so the defaults written here are the ones Python uses, whatever the C++
    // declarations say.
    m.def("MA", py::overload_cast<int>(&MA), py::arg("n") = 22);
    m.def("MA", py::overload_cast<const Indicator&, int>(&MA), py::arg("ind"), py::arg("n") = 22,
          release_gil());
    m.def("ROCP", py::overload_cast<int>(&ROCP), py::arg("n") = 10);
    m.def("ROCP", py::overload_cast<const Indicator&, int>(&ROCP), py::arg("ind"),
          py::arg("n") = 10, release_gil());
    m.def("STDEV", py::overload_cast<int>(&STDEV), py::arg("n") = 10);
    m.def("STDEV", py::overload_cast<const Indicator&, int>(&STDEV), py::arg("ind"),
          py::arg("n") = 10, release_gil());
    m.def("MDD", py::overload_cast<int>(&MDD), py::arg("n") = 0);
    m.def("MDD", py::overload_cast<const Indicator&, int>(&MDD), py::arg("ind"), py::arg("n") = 0,
          release_gil());
}

}  // namespace qvx::python
