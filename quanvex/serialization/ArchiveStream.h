// Preparing the stream of a text or XML archive, before the archive is made
// over it (boost's archive takes the stream's locale when it is made).
//
// boost writes a double that is NaN or infinite (a price-list value in a
// parameter) as "nan", "-nan", "inf" or "-inf", but reads doubles with the
// stream's own number parsing, which refuses those texts: without this, a
// text or XML archive of a PRICELIST holding a NaN is written but cannot be
// read. A prepared stream keeps what boost writes byte for byte and reads
// those texts back; it also uses the classic locale, so counts and numbers
// never carry a locale's digit grouping. Binary archives need nothing.
#pragma once

#include "quanvex/exception.h"

#include <ios>

namespace qvx::serialization {

QVX_API void prepareArchiveStream(std::ios& stream);

}  // namespace qvx::serialization
