// Factor definitions: saving a definition row, reading the current ones,
// retiring a factor, and storing a factor again with a refreshed block.
#include "factor/ClickHouseFactorDriver.h"

#include "factor/FactorArchive.h"
#include "factor/FactorLease.h"
#include "factor/FactorMeta.h"
#include "factor/FactorNames.h"
#include "factor/FactorSql.h"

#include "common_clickhouse/ClickHouseKData.h"
#include "common_clickhouse/ClickHouseQueries.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "common_clickhouse/LogText.h"
#include "quanvex/KData.h"
#include "quanvex/Log.h"
#include "quanvex/exception.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/Misc.h"

#include <clickhouse/columns.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace qvx {

namespace {

using Idempotent = ClickHouseConnect::Idempotent;

// The key columns of the wide value tables, which no factor's value column
// may take (in any case: look-ups of columns ignore it).
bool isKeyColumn(const std::string& name) {
    const std::string key = factorKey(name);
    return key == "MARKET" || key == "CODE" || key == "DATE";
}

// Retires every row of the pair: a mutation the server applies after the
// statement returns; rows inserted after it are not touched.
std::string retireStatement(const std::string& name, const KQuery::KType& ktype) {
    return fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 WHERE {}",
                       pairCondition(name, ktype));
}

}  // namespace

uint64_t ClickHouseFactorDriver::_insertDefinition(const Factor& factor,
                                                   const std::string& formulaText,
                                                   const std::string& blockText,
                                                   uint64_t createSeconds, uint64_t startSeconds,
                                                   TableLease* lease) {
    // The version: the server's now(), or one second after the pair's newest
    // row, so that a save within the second of the previous one still wins.
    uint64_t now = 0;
    uint64_t newest = 0;
    _connect()->select(
        fmt::format("SELECT toUInt64(now()), toUInt64(max(update_at)) FROM factor_meta WHERE {}",
                    pairCondition(factor.name(), factor.ktype())),
        [&](const clickhouse::Block& block) {
            if (block.GetRowCount() == 0) return;
            now = chColumn<clickhouse::ColumnUInt64>(block, 0, "factor_meta")->At(0);
            newest = chColumn<clickhouse::ColumnUInt64>(block, 1, "factor_meta")->At(0);
        });
    const uint64_t version = newest == 0 ? now : std::max(now, newest + 1);
    const clickhouse::Block row =
        definitionRowBlock(factor, formulaText, blockText,
                           createSeconds == 0 ? version : createSeconds, version, startSeconds);
    // Under a lease the row goes into a table of the holder's own first and
    // into factor_meta by one fenced insert (FactorLease.h): a holder whose
    // lease was taken over adds no definition.
    std::string staging;
    std::string names;
    if (lease) {
        staging = stagingMetaName(*lease);
        names = _makeStaging(*_connect(), staging, "factor_meta");
        try {
            _connect()->insert(staging, row);
        } catch (const ClickHouseOutcomeUnknown& e) {
            // The holder's own table: it holds the row, or nothing.
            const bool held =
                selectCount(*_connect(), "SELECT count() FROM " + sqlIdentifier(staging),
                            staging) != 0;
            QVX_WARN("{}. Asked again, {} {}.", logText(e.what(), kLogErrorMax), staging,
                     held ? "holds the row" : "does not hold the row: it is sent once more");
            if (!held) _connect()->insert(staging, row);
        }
    }
    const auto send = [&] {
        if (!lease) {
            _connect()->insert("factor_meta", row);
            return;
        }
        lease->confirm();
        QVX_DEBUG("Inserting the definition of '{}' ({}).", logText(factor.name()),
                  logText(factor.ktype()));
        lease->fencedInsert(*_connect(), "factor_meta", names, staging);
    };
    // The version is newer than every row of the pair: a row of the pair
    // with that version after a lost answer is this one.
    const std::vector<uint64_t> rows{version};
    try {
        insertOnce(
            QVX_HERE, rows,
            [&](const std::vector<uint64_t>& missing) {
                if (!missing.empty()) send();
            },
            [&] {
                std::unordered_set<uint64_t> stored;
                _connect()->select(
                    fmt::format("SELECT toUInt64(update_at) FROM factor_meta WHERE {} AND "
                                "toUInt64(update_at)={}",
                                pairCondition(factor.name(), factor.ktype()), version),
                    [&](const clickhouse::Block& block) {
                        if (block.GetRowCount() == 0) return;
                        stored.insert(
                            chColumn<clickhouse::ColumnUInt64>(block, 0, "factor_meta")->At(0));
                    },
                    [&] { stored.clear(); });
                return stored;
            },
            [](uint64_t v) { return v; },
            fmt::format("the definition of '{}' ({})", logText(factor.name()),
                        logText(factor.ktype())));
    } catch (...) {
        if (lease) {
            guardedRun(QVX_HERE, FailureLog::quiet(), [&] {
                _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
            });
        }
        throw;
    }
    if (lease) {
        _connect()->exec("DROP TABLE IF EXISTS " + sqlIdentifier(staging), Idempotent::Yes);
    }
    return version;
}

void ClickHouseFactorDriver::saveFactor(const Factor& factor) {
    SpendTimer timer("saveFactor", __FILE__, __LINE__);
    guardedRun(QVX_HERE, storeFailure(), [&] {
        QVX_CHECK(isValidName(factor.name()), "Invalid factor name: {}", factor.name());
        QVX_CHECK(KQuery::isValidKType(factor.ktype()), "Invalid ktype! {}", factor.ktype());
        const bool wideValues = factor.needSaveValue() && !isPriceList(factor.formula());
        QVX_CHECK(!wideValues || !isKeyColumn(factor.name()),
                  "A factor that keeps values cannot be named {}: the value tables have a key "
                  "column of that name",
                  factor.name());

        const std::string formulaText = storedFormulaText(factor.formula());
        const std::string blockText = blockArchiveText(factor.block());
        // A Null creation time is the time of the save, by the server's clock
        // as update_at is (0 asks for the row's version).
        const Datetime createAt = factor.createAt();
        const uint64_t createSeconds =
            createAt.isNull() ? 0
                              : chSeconds(std::clamp(createAt, CH_MIN_DATETIME, CH_MAX_DATETIME));
        const Datetime startDate = storableStartDate(factor.startDate());

        if (!wideValues) {
            _insertDefinition(factor, formulaText, blockText, createSeconds, chSeconds(startDate));
            if (!factor.needSaveValue()) return;
            const std::string table = _getFactorTableName(factor.ktype());
            if (_columnExists(table, factor.name())) return;
            QVX_WARN("The value of PRICELIST cannot be saved using this method.");
            return;
        }

        const std::string table = _getFactorTableName(factor.ktype());
        // A save held up past its lease (stopped, swapped out) before its
        // definition went in has stored nothing: it starts again, once,
        // under a new lease.
        for (int attempt = 1;; ++attempt) {
            bool computeValues = true;
            uint64_t version = 0;  // of the definition row, once it is in
            try {
                {
                    // Under the table's lease: the definitions of racing saves go
                    // in one after the other, each a newer version than the one
                    // before, and which formula the value column holds is decided
                    // against what the table holds now. The values are computed
                    // and swapped in under the same lease.
                    std::unique_ptr<TableLease> lease = _takeLease(table);
                    _settleSwap(*_connect(), *lease, table);
                    _mendTable(*lease, table, factor.ktype());
                    // A column without a mark was stored by a store that set none:
                    // its values are those of the stored definition, unless that
                    // computes other values (another formula or start date) or is
                    // retired (a column left by a removal that was cut off belongs
                    // to none). A column marked by an earlier store with its
                    // formula alone, or marked without any value (left so by a
                    // store that marked a column before its values were in), is
                    // computed anew.
                    const bool unmarkedStale = !hasFactor(factor.name(), factor.ktype()) ||
                                               _valuesChanged(factor, formulaText);
                    lease->renewIfDue();
                    version = _insertDefinition(factor, formulaText, blockText, createSeconds,
                                                chSeconds(startDate), lease.get());
                    const std::string mark = valuesMarkOf(factor, formulaText);
                    Connection conn = _connect();
                    const auto columns = _markedValueColumns(*conn, table, factor.name());
                    const bool standing =
                        !columns.empty() &&
                        std::all_of(columns.begin(), columns.end(), [&](const auto& c) {
                            return c.second.empty() ? !unmarkedStale
                                                    : c.second == mark &&
                                                          _columnHasValues(*conn, table, c.first);
                        });
                    conn.reset();
                    // A column with other values stays until the new one is
                    // swapped in beside it (_rebuildWithColumn).
                    if (standing) computeValues = false;
                    if (computeValues) {
                        _saveFactorValues(factor, table, startDate, formulaText, std::move(lease));
                    }
                }
                return;
            } catch (const SwapOutcomeUnknown&) {
                throw;  // the values may stand: the next change of the table settles it
            } catch (const std::exception& e) {
                // Nothing stored yet: nothing to take back.
                if (version == 0) {
                    if (dynamic_cast<const LeaseLost*>(&e)) {
                        QVX_ERROR(
                            "Factor '{}' ({}) lost the lease of {} before its definition went "
                            "in ({}): {}",
                            logText(factor.name()), logText(factor.ktype()), table,
                            logText(e.what(), kLogErrorMax),
                            attempt == 1 ? "the save starts again under a new lease."
                                         : "nothing of it is stored. Save it again.");
                        if (attempt == 1) continue;
                    }
                    throw;
                }
                logStoreFailure(QVX_HERE);
                _withdrawDefinition(factor, formulaText, version);
                return;
            }
        }
    });
}

void ClickHouseFactorDriver::_withdrawDefinition(const Factor& factor,
                                                 const std::string& formulaText, uint64_t version) {
    guardedRun(
        QVX_HERE,
        storeFailure("The definition of a save whose values were not stored "
                     "could not be withdrawn: "),
        [&] {
            const std::string table = _getFactorTableName(factor.ktype());
            const std::unique_ptr<TableLease> lease = _takeLease(table);
            Connection conn = _connect();
            // A swap whose answer was lost is settled first: its values
            // may stand after all.
            _settleSwap(*conn, *lease, table);
            const bool standing =
                _valuesStand(*conn, table, factor.name(), valuesMarkOf(factor, formulaText));
            uint64_t newest = 0;
            conn->select(fmt::format("SELECT toUInt64(max(update_at)) FROM factor_meta WHERE {}",
                                     pairCondition(factor.name(), factor.ktype())),
                         [&](const clickhouse::Block& block) {
                             if (block.GetRowCount() == 0) return;
                             newest =
                                 chColumn<clickhouse::ColumnUInt64>(block, 0, "factor_meta")->At(0);
                         });
            if (standing || newest > version) {
                QVX_ERROR("The value work of factor '{}' ({}) failed, but {}: the factor stands.",
                          logText(factor.name()), logText(factor.ktype()),
                          standing ? "its values are stored"
                                   : "a later save has defined it anew and stores its values");
                return;
            }
            // This save's own row goes; an older one becomes current again
            // only when its values stand (a row that was newest when this
            // save's row went in late, after a take-over, is such a one);
            // the older rows go too when they do not.
            const auto retire = [&](const char* versions) {
                lease->confirm();
                QVX_DEBUG("Withdrawing the definitions of '{}' ({}) of versions {} {}.",
                          logText(factor.name()), logText(factor.ktype()), versions, version);
                conn->exec(
                    fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 WHERE {} AND "
                                "toUInt64(update_at) {} {}",
                                pairCondition(factor.name(), factor.ktype()), versions, version),
                    Idempotent::Yes);
                waitForMutations(*conn, "", {"factor_meta"});
            };
            retire("=");
            const std::optional<FactorMetaRow> earlier =
                _activeDefinition(*conn, factor.name(), factor.ktype());
            bool earlierRetired = false;
            // Its column may carry the mark of an earlier store, of the
            // formula alone.
            if (earlier && !_valuesStand(*conn, table, factor.name(), valuesMarkOf(*earlier)) &&
                !_valuesStand(*conn, table, factor.name(), formulaOnlyMark(earlier->formula))) {
                retire("<");
                earlierRetired = true;
            }
            // The retirements are mutations, sent after a check of the lease
            // only: held up past the lease before one, this save may find that
            // the next holder has mended the factor meanwhile (its values
            // computed, its definition that holder's own row).
            if (lease->lostNow()) {
                const std::optional<FactorMetaRow> now =
                    _activeDefinition(*conn, factor.name(), factor.ktype());
                const bool mended =
                    now && _valuesStand(*conn, table, factor.name(), valuesMarkOf(*now));
                QVX_ERROR(
                    "The withdrawal of the definition of factor '{}' ({}), whose values could not "
                    "be stored, lost the lease of {} while it was held up: {}",
                    logText(factor.name()), logText(factor.ktype()), table,
                    mended ? "the next holder has stored its values, and the factor stands."
                           : "its definition is withdrawn. Save it again.");
                return;
            }
            QVX_ERROR(
                "The values of factor '{}' ({}) could not be stored: its definition is "
                "withdrawn, so that it does not stand without values{}. Save it again.",
                logText(factor.name()), logText(factor.ktype()),
                earlierRetired ? " (with the earlier ones, whose values are gone too)" : "");
        });
}

std::optional<FactorMetaRow> ClickHouseFactorDriver::_activeDefinition(ClickHouseConnect& conn,
                                                                       const std::string& name,
                                                                       const KQuery::KType& ktype) {
    std::vector<FactorMetaRow> rows;
    conn.select(
        currentDefinitionsQuery(pairCondition(name, ktype)),
        [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
        [&] { rows.clear(); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

bool ClickHouseFactorDriver::sameFormula(const std::string& stored,
                                         const std::string& formulaText) {
    if (stored == formulaText) return true;
    // The same formula may have been stored in another form (a block
    // refresh archives it as it was read): compare both as a save stores them.
    // A stored formula that cannot be read counts as another one.
    return guardedCall(QVX_HERE, FailureLog::quiet(), false, [&] {
        return storedFormulaText(formulaFromArchiveText(stored)) == formulaText;
    });
}

bool ClickHouseFactorDriver::_valuesStand(ClickHouseConnect& conn, const std::string& table,
                                          const std::string& name, const std::string& mark) {
    const auto columns = _markedValueColumns(conn, table, name);
    return !columns.empty() && std::all_of(columns.begin(), columns.end(), [&](const auto& c) {
        return c.second == mark && _columnHasValues(conn, table, c.first);
    });
}

bool ClickHouseFactorDriver::sameValues(const FactorMetaRow& stored, const Factor& factor,
                                        const std::string& formulaText) {
    return stored.start_date == storedStartSeconds(factor) &&
           stored.recover_type == static_cast<uint8_t>(factor.recoverType()) &&
           sameFormula(stored.formula, formulaText);
}

bool ClickHouseFactorDriver::_valuesChanged(const Factor& factor, const std::string& formulaText) {
    const std::optional<FactorMetaRow> stored =
        _activeDefinition(*_connect(), factor.name(), factor.ktype());
    return stored && !sameValues(*stored, factor, formulaText);
}

void ClickHouseFactorDriver::_dropValueColumns(const std::string& table, const std::string& name,
                                               const KQuery::KType& ktype) {
    // Nothing to drop when the table stands without such a column, both seen
    // in one statement. A table away (a swap under way, or cut off between
    // its renames) may come back with the column: it is settled first.
    const std::vector<std::string> seen = _columnNamesOn(
        *_connect(), table, fmt::format("name='market' OR ({})", _valueColumnCondition(name)));
    if (seen == std::vector<std::string>{"market"}) return;
    // A removal held up past its lease (stopped, swapped out) has dropped
    // nothing: it looks again under a new lease, once.
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<TableLease> lease;
        try {
            // A column dropped while a rebuild copies the table would come
            // back with its swap.
            lease = _takeLease(table);
            // A save after the retirement may have stored a definition and
            // its values meanwhile: they belong to that save and stay.
            if (_activeDefinition(*_connect(), name, ktype)) {
                QVX_INFO("Factor '{}' ({}) was saved again while it was removed: its values stay.",
                         logText(name), logText(ktype));
                return;
            }
            _dropValueColumnsHeld(table, name, *lease);
            return;
        } catch (const std::exception& e) {
            // A lost answer on the holder's own tables: they went after it,
            // and the drop runs once more.
            if (dynamic_cast<const ClickHouseOutcomeUnknown*>(&e) && attempt == 1 &&
                !(lease && lease->lostNow())) {
                QVX_WARN("{}. The value column of factor '{}' ({}) is dropped once more.",
                         logText(e.what(), kLogErrorMax), logText(name), logText(ktype));
                continue;
            }
            // Found taken over by a renewal, by a fenced statement, or by a
            // step that failed on tables the next holder had put right.
            if (!dynamic_cast<const LeaseLost*>(&e) && !(lease && lease->lostNow())) throw;
            QVX_ERROR("The removal of factor '{}' ({}) lost the lease of {}: {}. {}", logText(name),
                      logText(ktype), table, logText(e.what(), kLogErrorMax),
                      attempt > 1 ? "Its value column is left to the next holder of the lease, "
                                    "which drops it."
                                  : "It looks again under a new lease.");
            if (attempt > 1) throw;
        }
    }
}

void ClickHouseFactorDriver::_dropValueColumnsHeld(const std::string& table,
                                                   const std::string& name, TableLease& lease) {
    Connection conn = _connect();
    _settleSwap(*conn, lease, table);
    _dropValueColumnsOn(*conn, lease, table, name);
}

void ClickHouseFactorDriver::_dropValueColumnsOn(ClickHouseConnect& conn, TableLease& lease,
                                                 const std::string& table,
                                                 const std::string& name) {
    const std::vector<std::string> columns = _valueColumnsOn(conn, table, name);
    if (columns.empty()) return;
    // Rebuilt beside the table without the columns and swapped in by a
    // fenced rename, as a save's rebuild: a holder whose lease was taken
    // over changes nothing, and readers find the table in place but for the
    // moment of the swap.
    bool swapped = false;
    try {
        _rebuildAndSwap(conn, lease, table, columns, nullptr, swapped);
    } catch (...) {
        _dropOwnStaging(conn, lease, table, swapped);
        throw;
    }
}

bool ClickHouseFactorDriver::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    bool active = false;
    guardedRun(QVX_HERE, storeFailure(), [&] {
        // Aggregated without grouping: one row, 0 for a pair never stored.
        _connect()->select(
            fmt::format("SELECT argMax(is_active, update_at) FROM factor_meta WHERE {}",
                        pairCondition(name, ktype)),
            [&](const clickhouse::Block& block) {
                if (block.GetRowCount() == 0) return;
                active = chColumn<clickhouse::ColumnUInt8>(block, 0, "factor_meta")->At(0) == 1;
            });
    });
    return active;
}

Factor ClickHouseFactorDriver::getFactor(const std::string& name, const KQuery::KType& ktype) {
    Factor result;
    guardedRun(QVX_HERE, storeFailure(), [&] {
        std::vector<FactorMetaRow> rows;
        _connect()->select(
            currentDefinitionsQuery(pairCondition(name, ktype)),
            [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
            [&] { rows.clear(); });
        const std::string formula_str = rows.empty() ? std::string() : rows.front().formula;
        QVX_CHECK(!formula_str.empty(), "Can't find factor: {} {}", name, ktype);
        result = factorFromRow(rows.front());
    });
    return result;
}

ClickHouseFactorDriver::FactorLookup ClickHouseFactorDriver::findFactor(
    const std::string& name, const KQuery::KType& ktype) {
    FactorLookup result;
    result.found = guardedRun(QVX_HERE, storeFailure(), [&] {
        std::vector<FactorMetaRow> rows;
        _connect()->select(
            currentDefinitionsQuery(pairCondition(name, ktype)),
            [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
            [&] { rows.clear(); });
        if (!rows.empty() && !rows.front().formula.empty()) {
            result.factor = factorFromRow(rows.front());
        }
    });
    return result;
}

std::vector<Factor> ClickHouseFactorDriver::getAllFactors() {
    std::vector<Factor> result;
    guardedRun(QVX_HERE, storeFailure("getAllFactors failed: "), [&] {
        std::vector<FactorMetaRow> rows;
        _connect()->select(
            currentDefinitionsQuery(""),
            [&](const clickhouse::Block& block) { appendFactorMetaRows(block, rows); },
            [&] { rows.clear(); });
        for (const FactorMetaRow& row : rows) {
            if (row.formula.empty()) {
                QVX_WARN("Empty formula for factor {}", logText(row.name));
                continue;
            }
            result.push_back(factorFromRow(row));
        }
    });
    return result;
}

void ClickHouseFactorDriver::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    guardedRun(QVX_HERE, storeFailure(), [&] {
        // Both are checked before anything is sent: the name may name a
        // column, and the K type names the table.
        QVX_CHECK(isValidName(name), "Invalid factor name: {}", name);
        const std::string table = _getFactorTableName(ktype);
        // Setting the flag again does what setting it once did; the rows of
        // a later save are not touched.
        Connection conn = _connect();
        conn->exec(retireStatement(name, ktype), Idempotent::Yes);
        // Retired when the call returns: a save right after it must see that
        // the pair has no active definition.
        waitForMutations(*conn, "", {"factor_meta"});
        conn.reset();
        _dropValueColumns(table, name, ktype);
    });
}

void ClickHouseFactorDriver::_updateFactorBlock(const Factor& factor, TableLease* lease) {
    guardedRun(QVX_HERE, storeFailure("_updateFactorBlock failed: "), [&] {
        const std::string blockText = blockArchiveText(factor.block());
        const std::string formulaText = formulaArchiveText(factor.formula());
        // Created anew at the refresh: its creation time is its version. The
        // new row goes in first and the older ones are retired after it: cut
        // off between the two, the new row is current all the same (the
        // newest active row is), and the factor never stands without an
        // active definition.
        const uint64_t version =
            _insertDefinition(factor, formulaText, blockText, 0,
                              chSeconds(storableStartDate(factor.startDate())), lease);
        if (lease) lease->confirm();
        _connect()->exec(fmt::format("{} AND toUInt64(update_at) < {}",
                                     retireStatement(factor.name(), factor.ktype()), version),
                         Idempotent::Yes);
        QVX_INFO("Updated block for factor '{}' ({})", logText(factor.name()),
                 logText(factor.ktype()));
    });
}

}  // namespace qvx
