// The six archive kinds of the indicator archives: boost's text, XML and
// binary archives over narrow characters, output and input. Include it before
// IndicatorArchive.h and before registering export keys, so the keys register
// savers and loaders of all six. Readers open the input archives through
// ArchiveInput.h; XML archives are read only from trusted places.
#pragma once

#include "quanvex/serialization/TextArchives.h"

#pragma GCC visibility push(default)
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#pragma GCC visibility pop
