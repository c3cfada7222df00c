// boost's access.hpp and split_member.hpp, which the declarations of the
// classes with archive bodies include, declared with default visibility as
// BoostSerialization.h declares the rest. Whichever of the two a plug-in's
// compiler run reads first (a unity build puts several sources in one run),
// boost's records of the host types it instantiates stay dynamic symbols,
// one per process; read first without it, access.hpp alone makes them
// hidden copies of the plug-in's own.
#pragma once

#pragma GCC visibility push(default)
#include <boost/serialization/access.hpp>
#include <boost/serialization/split_member.hpp>
#pragma GCC visibility pop
