// The host's list types that both Python modules pass by reference: each is
// bound once, by the host's module (py::bind_vector), as an opaque Python
// class, and every module that takes or gives one includes this header
// before any other pybind11 header, so that no module converts them to and
// from Python lists instead. A list type added to the host's module is
// declared here.
#pragma once

#include "quanvex/BaseInfo.h"
#include "quanvex/Datetime.h"
#include "quanvex/KRecord.h"
#include "quanvex/Stock.h"
#include "quanvex/trade/PositionRecord.h"
#include "quanvex/trade/TradeRecord.h"

#include <pybind11/pybind11.h>

#include <vector>

PYBIND11_MAKE_OPAQUE(std::vector<qvx::KRecord>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::Datetime>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::Stock>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::TimeLineRecord>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::TransRecord>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::StockWeight>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::TradeRecord>)
PYBIND11_MAKE_OPAQUE(std::vector<qvx::PositionRecord>)

#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>
