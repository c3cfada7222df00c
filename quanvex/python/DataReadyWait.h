// The wait for the stock manager's data in Python, shared by the host's
// module and gridlens: called with the interpreter lock held, it waits with
// the lock released, and takes it back about every 100 ms to let Python run
// its signal handlers, so that Ctrl-C (KeyboardInterrupt) ends a wait for a
// load in progress. With no load under way and no data it raises the
// stock manager's RuntimeError at once (see StockManager::waitDataReady).
#pragma once

#include "quanvex/StockManager.h"

#include <pybind11/pybind11.h>

namespace qvx::python {

inline void waitDataReadyInterruptibly() {
    const StockManager& sm = StockManager::instance();
    if (sm.dataReady()) return;
    pybind11::gil_scoped_release release;
    sm.waitDataReady([] {
        pybind11::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    });
}

}  // namespace qvx::python
