// The locale of the streams of text and XML archives.
#include "quanvex/serialization/ArchiveStream.h"

#include <boost/math/special_functions/nonfinite_num_facets.hpp>

#include <locale>

namespace qvx::serialization {

void prepareArchiveStream(std::ios& stream) {
    static const std::locale prepared(std::locale::classic(),
                                      new boost::math::nonfinite_num_get<char>);
    stream.imbue(prepared);
}

}  // namespace qvx::serialization
