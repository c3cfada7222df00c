// Datetime, TimeDelta and DatetimeList in Python.
#include "quanvex/python/Bindings.h"

#include <pybind11/operators.h>

namespace py = pybind11;

namespace qvx::python {

// Registers the time types so that each exists before something refers to it: TimeDelta, then
// Datetime, whose arithmetic takes spans, then the list of Datetime. pybind11 writes a function's
// signature text when it is defined, so a type registered too late would show there under its C++
// name. Both classes define equality and hash by ticks(), which lets their values serve as dict
// keys and set members.
void bindDatetime(py::module_& m) {
    // The explicit __hash__ is needed because pybind11 sets __hash__ to None on a class that gets
    // __eq__ without one. Python answers a > b through the reflected b < a. Constructor fields
    // left out count as 0, so TimeDelta(hours=1, minutes=30) passes 0, 1, 30, 0, 0, 0.
    py::class_<TimeDelta>(m, "TimeDelta", "A signed span of time with microsecond resolution")
        .def(py::init<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(), py::arg("days") = 0,
             py::arg("hours") = 0, py::arg("minutes") = 0, py::arg("seconds") = 0,
             py::arg("milliseconds") = 0, py::arg("microseconds") = 0)
        .def_static("fromTicks", &TimeDelta::fromTicks, py::arg("us"))
        .def("ticks", &TimeDelta::ticks)
        .def("days", &TimeDelta::days)
        .def("hours", &TimeDelta::hours)
        .def("minutes", &TimeDelta::minutes)
        .def("seconds", &TimeDelta::seconds)
        .def("milliseconds", &TimeDelta::milliseconds)
        .def("microseconds", &TimeDelta::microseconds)
        .def("totalSeconds", &TimeDelta::totalSeconds)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def(py::self < py::self)
        .def(py::self + py::self)
        .def(py::self - py::self)
        .def(-py::self)
        .def("__hash__", [](const TimeDelta& d) { return d.ticks(); })
        .def("__str__", &TimeDelta::str)
        .def("__repr__", [](const TimeDelta& d) { return "TimeDelta(" + d.str() + ")"; });
    // Taking the plain address works only while each of these names has a single C++ overload; a
    // second one would need py::overload_cast.
    m.def("Days", &Days, py::arg("n"));
    m.def("Hours", &Hours, py::arg("n"));
    m.def("Minutes", &Minutes, py::arg("n"));
    m.def("Seconds", &Seconds, py::arg("n"));
    m.def("Milliseconds", &Milliseconds, py::arg("n"));
    m.def("Microseconds", &Microseconds, py::arg("n"));

    // The constructors are told apart by their arguments: Datetime(20240102) can only match the
    // number form, since the field form needs at least year, month and day, and a negative number
    // matches none and raises TypeError. In the operators TimeDelta() stands only for its type.
    // The Datetime must be the left operand, and the two subtractions are chosen by what is on the
    // right.
    py::class_<Datetime>(m, "Datetime",
                         "The host's naive date-time (microseconds since 1970-01-01 00:00); "
                         "Datetime() is Null, which sorts after every date")
        .def(py::init<>())
        .def(py::init<long, long, long, long, long, long, long, long>(), py::arg("year"),
             py::arg("month"), py::arg("day"), py::arg("hour") = 0, py::arg("minute") = 0,
             py::arg("second") = 0, py::arg("millisecond") = 0, py::arg("microsecond") = 0)
        .def(py::init([](unsigned long long number) { return Datetime(number); }),
             py::arg("number"), "From YYYYMMDD or YYYYMMDDhhmm")
        .def(py::init<const std::string&>(), py::arg("text"), "From the text str() writes")
        .def_static("min", &Datetime::min)
        .def_static("max", &Datetime::max)
        .def_static("now", &Datetime::now)
        .def_static("today", &Datetime::today)
        .def_static("fromTimestampUTC", &Datetime::fromTimestampUTC, py::arg("us"))
        .def_static("fromTimestamp", &Datetime::fromTimestamp, py::arg("us"))
        .def("isNull", &Datetime::isNull)
        .def("timestamp", &Datetime::timestamp)
        .def("timestampUTC", &Datetime::timestampUTC)
        .def("ticks", &Datetime::ticks)
        .def("number", &Datetime::number)
        .def("ymd", &Datetime::ymd)
        .def("year", &Datetime::year)
        .def("month", &Datetime::month)
        .def("day", &Datetime::day)
        .def("hour", &Datetime::hour)
        .def("minute", &Datetime::minute)
        .def("second", &Datetime::second)
        .def("millisecond", &Datetime::millisecond)
        .def("microsecond", &Datetime::microsecond)
        .def("dayOfWeek", &Datetime::dayOfWeek)
        .def("startOfDay", &Datetime::startOfDay)
        .def("nextDay", &Datetime::nextDay)
        .def(py::self + TimeDelta())
        .def(py::self - TimeDelta())
        .def(py::self - py::self)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def(py::self < py::self)
        .def(py::self <= py::self)
        .def(py::self > py::self)
        .def(py::self >= py::self)
        .def("__hash__", [](const Datetime& d) { return d.ticks(); })
        .def("__str__", &Datetime::str)
        .def("__repr__", &Datetime::repr);

    // Must follow the registration of Datetime: bind_vector makes the list class module-local when
    // its element type is not yet registered, and other modules could then not share it.
    py::bind_vector<DatetimeList>(m, "DatetimeList");
}

}  // namespace qvx::python
