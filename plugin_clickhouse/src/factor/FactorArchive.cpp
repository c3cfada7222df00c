// Text archives of formulas and blocks, with the archive bodies of the host
// types that this library carries.
#include "quanvex/serialization/TextArchiveIO.h"

#include "factor/FactorArchive.h"

#include "quanvex/serialization/HostValueArchive.h"

namespace qvx {

std::string formulaArchiveText(const Indicator& formula) {
    return serialization::saveTextArchive(formula);
}

std::string storedFormulaText(const Indicator& formula) {
    Indicator bare = formula.clone();
    if (!bare.empty()) bare.setContext(KData());
    return formulaArchiveText(bare);
}

std::string blockArchiveText(const Block& block) { return serialization::saveTextArchive(block); }

Indicator formulaFromArchiveText(const std::string& text) {
    Indicator formula;
    serialization::loadTextArchive(text, formula);
    return formula;
}

Block blockFromArchiveText(const std::string& text) {
    Block block;
    serialization::loadTextArchive(text, block);
    return block;
}

}  // namespace qvx
