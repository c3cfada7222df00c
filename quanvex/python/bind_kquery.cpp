// KQuery with its RecoverType and the query builders in Python.
#include "quanvex/python/Bindings.h"

#include "quanvex/KQuery.h"

#include <pybind11/operators.h>

namespace py = pybind11;

namespace qvx::python {

// Builds the Python side of KQuery in the order pybind11 asks for: the class object, the enums and
// K-type names inside it, then the constructors and the two builder functions. pybind11 turns a
// default argument into a Python object while def runs, during import, so the enums and the
// Datetime type have to be known by the time a default uses them. An instance is read-only from
// Python, since its accessors are bound as methods without setters.
void bindKQuery(py::module_& m) {
    py::class_<KQuery> q(m, "KQuery", "Which bars of a stock to read: an index or a date range");
    // Registered before the functions that take them as defaults.
    py::enum_<KQuery::RecoverType>(q, "RecoverType")
        .value("NO_RECOVER", KQuery::NO_RECOVER)
        .value("FORWARD", KQuery::FORWARD)
        .value("BACKWARD", KQuery::BACKWARD)
        .value("EQUAL_FORWARD", KQuery::EQUAL_FORWARD)
        .value("EQUAL_BACKWARD", KQuery::EQUAL_BACKWARD)
        .value("INVALID_RECOVER_TYPE", KQuery::INVALID_RECOVER_TYPE)
        .export_values();
    py::enum_<KQuery::QueryType>(q, "QueryType")
        .value("INDEX", KQuery::INDEX)
        .value("DATE", KQuery::DATE)
        .value("INVALID", KQuery::INVALID)
        .export_values();
    // The text of each constant is both the attribute's name and its value, so the Python name
    // follows the text and not the C++ identifier. These attributes share the class namespace with
    // the exported enum values: a text equal to one of those names would replace it.
    for (const auto* k :
         {&KQuery::DAY, &KQuery::WEEK, &KQuery::MONTH, &KQuery::QUARTER, &KQuery::HALFYEAR,
          &KQuery::YEAR, &KQuery::MIN, &KQuery::MIN3, &KQuery::MIN5, &KQuery::MIN15, &KQuery::MIN30,
          &KQuery::MIN60, &KQuery::HOUR2, &KQuery::TIMELINE, &KQuery::TRANS}) {
        q.attr(k->c_str()) = *k;
    }
    // One open end serves as the default of the constructor and of KQueryByIndex, so KQuery(10)
    // and KQueryByIndex(10) both pass a Null end, KQuery::DAY and NO_RECOVER.
    const int64_t open = Null<int64_t>();
    q.def(py::init<>())
        .def(py::init<int64_t, int64_t, const KQuery::KType&, KQuery::RecoverType,
                      KQuery::QueryType>(),
             py::arg("start"), py::arg("end") = open, py::arg("ktype") = KQuery::DAY,
             py::arg("recover_type") = KQuery::NO_RECOVER, py::arg("query_type") = KQuery::INDEX)
        .def("queryType", &KQuery::queryType)
        .def("kType", py::overload_cast<>(&KQuery::kType, py::const_))
        .def("recoverType", py::overload_cast<>(&KQuery::recoverType, py::const_))
        .def("start", &KQuery::start)
        .def("end", &KQuery::end)
        .def("startDatetime", &KQuery::startDatetime)
        .def("endDatetime", &KQuery::endDatetime)
        .def("isRightOpening", &KQuery::isRightOpening)
        .def("hash", &KQuery::hash)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def("__hash__", &KQuery::hash)
        .def("__str__", &KQuery::str)
        .def("__repr__", &KQuery::str);

    m.def("KQueryByIndex", &KQueryByIndex, py::arg("start") = 0, py::arg("end") = open,
          py::arg("ktype") = KQuery::DAY, py::arg("recover_type") = KQuery::NO_RECOVER,
          "Bars [start, end) by position; a negative position counts from the end");
    m.def("KQueryByDate", &KQueryByDate, py::arg("start") = Datetime::min(),
          py::arg("end") = Datetime(), py::arg("ktype") = KQuery::DAY,
          py::arg("recover_type") = KQuery::NO_RECOVER,
          "Bars of [start, end) by date; a Null end is open");
}

}  // namespace qvx::python
