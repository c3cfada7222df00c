// Text archives of formulas and blocks, with the archive bodies of the host
// types that this library carries.
#include "quanvex/serialization/TextArchives.h"

#include "factor/FactorArchive.h"

#include "quanvex/serialization/HostValueArchive.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include <sstream>

namespace qvx {

namespace {

template <typename T>
std::string archiveText(const T& value) {
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << value;
    }
    return out.str();
}

template <typename T>
T fromArchiveText(const std::string& text) {
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    T value;
    archive >> value;
    return value;
}

}  // namespace

std::string formulaArchiveText(const Indicator& formula) { return archiveText(formula); }
std::string blockArchiveText(const Block& block) { return archiveText(block); }
Indicator formulaFromArchiveText(const std::string& text) {
    return fromArchiveText<Indicator>(text);
}
Block blockFromArchiveText(const std::string& text) { return fromArchiveText<Block>(text); }

}  // namespace qvx
