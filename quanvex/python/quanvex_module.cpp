// The host's Python module (quanvex<suffix>, e.g. quanvex311): the host types
// that Python code and the gridlens module work with, registered in the
// pybind11 registry that the modules built with the same pybind11, compiler
// and flags share.
#include "quanvex/python/Bindings.h"
#include "quanvex/python/ModuleStart.h"

QVX_PYTHON_MODULE(m) {
    using namespace qvx::python;
    bindDatetime(m);
    bindKQuery(m);
    bindRecords(m);
    bindPlugins(m);
    bindStock(m);
    bindIndicator(m);
    bindTrade(m);
    bindTesting(m);
}
