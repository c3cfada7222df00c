// Reading and writing factor_meta rows.
#include "factor/FactorMeta.h"

#include "factor/FactorArchive.h"
#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "quanvex/exception.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>

namespace qvx {

namespace {

// Translates between Factor objects and rows of factor_meta, in both directions. To read, a caller
// runs the text of currentDefinitionsQuery, passes each result block to appendFactorMetaRows and
// turns a row into a Factor with factorFromRow; to write, definitionRowBlock builds a one-row
// block for the caller to insert. The select list and appendFactorMetaRows agree by position and
// type only, so a column added, moved or cast differently in one must change in the other too.
const char* const kTable = "factor_meta";

using clickhouse::ColumnDateTime;
using clickhouse::ColumnString;
using clickhouse::ColumnUInt64;
using clickhouse::ColumnUInt8;

template <typename Col>
std::shared_ptr<Col> column(const clickhouse::Block& block, size_t i) {
    return chColumn<Col>(block, i, kTable);
}

}  // namespace

// The condition filters rows before they are grouped. One on a column that differs between a
// pair's rows, such as need_persist, therefore yields the newest row that meets it, not the pair's
// newest row tested against it.
std::string currentDefinitionsQuery(const std::string& condition) {
    return fmt::format(
        "SELECT argMax(name, update_at), CAST(ktype AS String), argMax(brief, update_at), "
        "argMax(details, update_at), toUInt64(argMax(create_at, update_at)), "
        "toUInt64(max(update_at)), argMax(need_persist, update_at), "
        "argMax(recover_type, update_at), argMax(formula, update_at), "
        "toUInt64(argMax(start_date, update_at)), argMax(block, update_at) "
        "FROM factor_meta WHERE is_active=1{}{} GROUP BY upper(name), ktype",
        condition.empty() ? "" : " AND ", condition);
}

std::string pairCondition(const std::string& name, const std::string& ktype) {
    return fmt::format("upper(name)={} AND ktype={}", sqlString(factorKey(name)), sqlString(ktype));
}

void appendFactorMetaRows(const clickhouse::Block& block, std::vector<FactorMetaRow>& rows) {
    const size_t n = block.GetRowCount();
    // Leaves before any column is fetched, so a block without rows need not carry the eleven
    // columns.
    if (n == 0) return;
    auto name = column<ColumnString>(block, 0);
    auto ktype = column<ColumnString>(block, 1);
    auto brief = column<ColumnString>(block, 2);
    auto details = column<ColumnString>(block, 3);
    auto createAt = column<ColumnUInt64>(block, 4);
    auto updateAt = column<ColumnUInt64>(block, 5);
    auto needPersist = column<ColumnUInt8>(block, 6);
    auto recoverType = column<ColumnUInt8>(block, 7);
    auto formula = column<ColumnString>(block, 8);
    auto startDate = column<ColumnUInt64>(block, 9);
    auto blockText = column<ColumnString>(block, 10);
    // Texts are copied into strings of their own, because At gives only a view into the block's
    // column and the rows outlive the block.
    for (size_t i = 0; i < n; ++i) {
        rows.push_back(FactorMetaRow{std::string(name->At(i)), std::string(ktype->At(i)),
                                     std::string(brief->At(i)), std::string(details->At(i)),
                                     createAt->At(i), updateAt->At(i), needPersist->At(i) != 0,
                                     recoverType->At(i), std::string(formula->At(i)),
                                     startDate->At(i), std::string(blockText->At(i))});
    }
}

Factor factorFromRow(const FactorMetaRow& row) {
    QVX_CHECK(!row.formula.empty(), "Empty formula for factor {}", row.name);
    const Indicator formula = formulaFromArchiveText(row.formula);
    const Block block = row.block.empty() ? Block() : blockFromArchiveText(row.block);
    Factor factor(row.name, formula, row.ktype, row.brief, row.details, row.need_persist,
                  fromChSeconds(row.start_date), block,
                  static_cast<KQuery::RecoverType>(row.recover_type));
    // The constructor call above takes neither time, so both are set from the row afterwards.
    factor.createAt(fromChSeconds(row.create_at));
    factor.updateAt(fromChSeconds(row.update_at));
    return factor;
}

Datetime storableStartDate(const Datetime& d) {
    // Null is handled before the clamp, which is meant for real dates only: a date before
    // CH_MIN_DATETIME becomes that day, a later one than CH_MAX_DATETIME becomes that limit, and
    // one between them stays.
    return d.isNull() ? CH_MIN_DATETIME : std::clamp(d, CH_MIN_DATETIME, CH_MAX_DATETIME);
}

// Uses the same clamp as the stored column, so that a values mark built from a Factor and one
// built from its row carry equal start seconds even when the start date is Null or out of range.
uint64_t storedStartSeconds(const Factor& factor) {
    return chSeconds(storableStartDate(factor.startDate()));
}

// The caller chooses updateSeconds, and it decides which row counts: currentDefinitionsQuery takes
// the active row with the largest update_at, so a new definition needs a larger value than the
// pair's earlier active rows.
clickhouse::Block definitionRowBlock(const Factor& factor, const std::string& formulaText,
                                     const std::string& blockText, uint64_t createSeconds,
                                     uint64_t updateSeconds, uint64_t startSeconds) {
    clickhouse::Block row;
    auto text = [&row](const char* name, const std::string& value) {
        auto col = std::make_shared<ColumnString>();
        col->Append(value);
        row.AppendColumn(name, col);
    };
    auto seconds = [&row](const char* name, uint64_t value) {
        auto col = std::make_shared<ColumnDateTime>();
        // A DateTime column holds 32-bit seconds, so the value must already be within that range.
        col->Append(static_cast<std::time_t>(value));
        row.AppendColumn(name, col);
    };
    auto flag = [&row](const char* name, uint8_t value) {
        auto col = std::make_shared<ColumnUInt8>();
        col->Append(value);
        row.AppendColumn(name, col);
    };
    text("name", factor.name());
    text("ktype", factor.ktype());
    text("brief", factor.brief());
    text("details", factor.details());
    seconds("create_at", createSeconds);
    seconds("update_at", updateSeconds);
    flag("need_persist", factor.needSaveValue() ? 1 : 0);
    flag("recover_type", static_cast<uint8_t>(factor.recoverType()));
    flag("is_active", 1);
    text("formula", formulaText);
    seconds("start_date", startSeconds);
    text("block", blockText);
    return row;
}

}  // namespace qvx
