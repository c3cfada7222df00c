// The text archives in which factor_meta keeps a factor's formula and block.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/indicator/Indicator.h"

#include <string>

namespace qvx {

// The whole text of a boost text archive (no flags, with its header) that
// holds the one object.
std::string formulaArchiveText(const Indicator& formula);
std::string blockArchiveText(const Block& block);
// The formula as a save stores it: the archive of a clone whose context is
// the empty KData, so that the stored text carries no K data.
std::string storedFormulaText(const Indicator& formula);

// The object read back from such a text, which must be whole: a text that is
// empty, cut short, damaged, of another kind or that names an indicator class
// whose export key is not registered in the process throws a standard
// exception.
Indicator formulaFromArchiveText(const std::string& text);
Block blockFromArchiveText(const std::string& text);

}  // namespace qvx
