// The one encoding of a Factor in factor_meta, shared by its writers and its
// readers.
//
//   column        holds                              written as
//   name          Factor::name, case kept            text
//   ktype         Factor::ktype                      text (LowCardinality)
//   brief/details the texts                          text
//   create_at     Factor::createAt                   UTC seconds
//   update_at     the row's version                  UTC seconds
//   need_persist  Factor::needSaveValue              1 / 0 (read: not 0)
//   recover_type  Factor::recoverType                its number
//   is_active     1; 0 once the pair is retired
//   formula       Factor::formula                    text archive
//   start_date    Factor::startDate                  UTC seconds
//   block         Factor::block                      text archive
//
// Rows go in as blocks of these exact column types, so no text of a factor
// is ever part of a statement.
#pragma once

#include "quanvex/indicator/Factor.h"

#include <clickhouse/block.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

// One current definition as currentDefinitionsQuery returns it.
struct FactorMetaRow {
    std::string name;
    std::string ktype;
    std::string brief;
    std::string details;
    uint64_t create_at = 0;
    uint64_t update_at = 0;
    bool need_persist = false;
    uint8_t recover_type = 0;
    std::string formula;
    uint64_t start_date = 0;
    std::string block;
};

// The current active definition of every pair (upper-cased name, K type)
// that has active rows meeting the condition (SQL joined by AND; "" for
// all): each column the value of the pair's newest active row, the name as
// that row spells it.
std::string currentDefinitionsQuery(const std::string& condition);
// The condition that selects one pair: upper(name) equals the name's key
// and ktype the K type, both as escaped literals.
std::string pairCondition(const std::string& name, const std::string& ktype);

// Appends the rows of a result block of currentDefinitionsQuery.
void appendFactorMetaRows(const clickhouse::Block& block, std::vector<FactorMetaRow>& rows);

// The factor of a row: formula and block read from their archives (an empty
// block text gives an empty block), times from their seconds. An archive
// that cannot be read throws; an empty formula text counts as such.
Factor factorFromRow(const FactorMetaRow& row);

// A start date as stored: kept within what a DateTime column holds, Null
// the first storable day; and its UTC seconds, as start_date holds them.
Datetime storableStartDate(const Datetime& d);
uint64_t storedStartSeconds(const Factor& factor);

// One row to insert: the factor's texts and flags, the archive texts, the
// seconds given and is_active 1.
clickhouse::Block definitionRowBlock(const Factor& factor, const std::string& formulaText,
                                     const std::string& blockText, uint64_t createSeconds,
                                     uint64_t updateSeconds, uint64_t startSeconds);

}  // namespace qvx
