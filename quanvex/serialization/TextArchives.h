// boost's text archives, for a library that carries only the text-archive
// bodies (the factor store). Include it before IndicatorArchive.h and before
// registering export keys, so the keys register savers and loaders of these
// archives.
#pragma once

#include "quanvex/serialization/BoostSerialization.h"

#pragma GCC visibility push(default)
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#pragma GCC visibility pop
