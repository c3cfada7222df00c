// Factor sets: a set is kept as its ordered member names in factor_set, one
// row per member; the members' definitions are read from factor_meta each
// time the set is read.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorMeta.h"
#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <unordered_set>
#include <utility>

namespace qvx {

namespace {

const char* const kTable = "factor_set";

// The rows of one set go with a delete mutation, waited for, so that a read
// after the call no longer sees them; rows inserted afterwards are not
// touched by it.
void deleteSetRows(ClickHouseConnect& conn, const std::string& name, const KQuery::KType& ktype) {
    // A delete by key: run again, it deletes what it deleted once (rows
    // inserted after it are not touched).
    conn.exec(fmt::format("ALTER TABLE factor_set DELETE WHERE {}", pairCondition(name, ktype)),
              ClickHouseConnect::Idempotent::Yes);
    waitForMutations(conn, "", {kTable});
}

}  // namespace

void ClickHouseFactorDriver::saveFactorSet(const FactorSet& set) {
    if (set.empty() || set.name().empty() || set.ktype().empty()) return;
    guardedRun(QVX_HERE, storeFailure(), [&] {
        deleteSetRows(*_connect(), set.name(), set.ktype());

        auto name = std::make_shared<clickhouse::ColumnString>();
        auto ktype = std::make_shared<clickhouse::ColumnString>();
        auto factorName = std::make_shared<clickhouse::ColumnString>();
        auto factorSeq = std::make_shared<clickhouse::ColumnUInt32>();
        const FactorList& factors = set.getAllFactors();
        for (size_t i = 0; i < factors.size(); ++i) {
            name->Append(set.name());
            ktype->Append(set.ktype());
            factorName->Append(factors[i].name());
            factorSeq->Append(static_cast<uint32_t>(i));
        }
        clickhouse::Block rows;
        rows.AppendColumn("name", name);
        rows.AppendColumn("ktype", ktype);
        rows.AppendColumn("factor_name", factorName);
        rows.AppendColumn("factor_seq", factorSeq);
        // The set's rows were deleted and waited for: those found after a
        // lost answer came from this insert, all of them (one block).
        const std::vector<size_t> seqs{0};
        insertOnce(
            QVX_HERE, seqs,
            [&](const std::vector<size_t>& missing) {
                if (!missing.empty()) _connect()->insert(kTable, rows);
            },
            [&] {
                std::unordered_set<size_t> stored;
                if (selectCount(*_connect(),
                                fmt::format("SELECT count() FROM factor_set WHERE {}",
                                            pairCondition(set.name(), set.ktype())),
                                kTable) != 0) {
                    stored.insert(0);
                }
                return stored;
            },
            [](size_t seq) { return seq; },
            fmt::format("the set '{}' ({})", logText(set.name()), logText(set.ktype())));
    });
}

FactorSet ClickHouseFactorDriver::getFactorSet(const std::string& in_name,
                                               const KQuery::KType& ktype) {
    FactorSet result(in_name, ktype, Block());
    guardedRun(QVX_HERE, storeFailure("getFactorSet failed: "), [&] {
        QVX_CHECK(!in_name.empty(), "factor set name is empty!");
        std::vector<std::string> members;
        _connect()->select(
            fmt::format("SELECT factor_name FROM factor_set WHERE {} ORDER BY factor_seq ASC",
                        pairCondition(in_name, ktype)),
            [&](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) return;
                auto names = chColumn<clickhouse::ColumnString>(block, 0, kTable);
                for (size_t i = 0; i < block.GetRowCount(); ++i) members.emplace_back(names->At(i));
            },
            [&] { members.clear(); });

        // One member at a time; a member with no active definition of the
        // set's K type (never saved, or removed) has no row and is left out.
        for (const std::string& member : members) {
            std::vector<FactorMetaRow> rows;
            _connect()->select(
                currentDefinitionsQuery(pairCondition(member, ktype)),
                [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
                [&] { rows.clear(); });
            if (rows.empty()) continue;
            guardedRun(
                QVX_HERE,
                [&] {
                    return storeFailure(fmt::format("Failed to load factor {}: ", logText(member)))
                        .at(spdlog::level::warn);
                },
                [&] { result.add(factorFromRow(rows.front())); }, Catch::StdOnly);
        }
    });
    return result;
}

std::vector<FactorSet> ClickHouseFactorDriver::getAllFactorSets() {
    std::vector<FactorSet> result;
    guardedRun(QVX_HERE, storeFailure("getAllFactorSets failed: "), [&] {
        std::vector<std::pair<std::string, std::string>> sets;
        _connect()->select(
            "SELECT name, CAST(ktype AS String) FROM factor_set GROUP BY name, ktype "
            "ORDER BY name ASC, ktype ASC",
            [&](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) return;
                auto names = chColumn<clickhouse::ColumnString>(block, 0, kTable);
                auto ktypes = chColumn<clickhouse::ColumnString>(block, 1, kTable);
                for (size_t i = 0; i < block.GetRowCount(); ++i) {
                    sets.emplace_back(names->At(i), ktypes->At(i));
                }
            },
            [&] { sets.clear(); });
        for (const auto& [name, ktype] : sets) result.push_back(getFactorSet(name, ktype));
    });
    return result;
}

void ClickHouseFactorDriver::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    guardedRun(QVX_HERE, storeFailure("removeFactorSet failed: "),
               [&] { deleteSetRows(*_connect(), name, ktype); });
}

}  // namespace qvx
