// ClickHouseFactorDriver: the factor store's access to ClickHouse. It keeps
// factor definitions (factor_meta), factor sets (factor_set) and the value
// tables of the factors, computes and stores factor values on the host's
// pool, keeps them current and reads them back as indicators.
//
// Databases. The store's own tables (factor_meta, factor_set, the wide value
// table of each K type with its lease table "factor_lease_<ktype>", the value
// tables of price-list factors and the tables a save works with) are always
// those of the connection's database, its "db"
// setting ("qvx_data" by default): statements name them unqualified, and
// look-ups in system.columns and system.tables ask for currentDatabase().
// The only other tables the store reads are the importer's K-line tables,
// which the importer keeps in "qvx_data" whatever a setting says; the check
// of stored values against K data reads them there (kKDataDatabase).
//
// One driver serves the process (g_factorDriver); the plug-in object makes a
// new one each time the host asks for a base-information driver, and it
// connects on its first use. Every operation takes a connection from the
// driver's pool for each statement and gives it back when the statement is
// done, and never holds two at once, so a pool of one connection serves any
// number of threads (they wait); a save holds its value connection. The
// operations that change a wide table (a save's definition row and its
// decision which formula the value column holds, its rebuild and swap,
// dropping a value column, the fill, the update of stored values) hold the
// table's lease, which the server arbitrates between every process and
// thread that uses the store (FactorLease.h): they run one at a time per
// table, the others wait. A lease runs its statements on a connection of its
// own outside the pool, renewed by a thread of the lease while it is held.
// The driver's only lock guards the making of its pool.
//
// Names. A factor or set name is stored as the host object reports it and
// found whatever its case: look-ups compare upper() of the stored name with
// the upper-cased name asked for (factorKey), so "abc" and "ABC" name one
// factor, whose current spelling is that of its newest row. K types are used
// unchanged, and only those the host knows reach a table name.
//
// Versions. Every save of a definition inserts a whole new row; its update_at
// is the server's now(), or one second after the pair's newest row when that
// is not earlier, so the rows of one pair have distinct, increasing versions.
// The current definition is the row with the greatest update_at (argMax), the
// row that the table's ReplacingMergeTree also keeps when it merges.
//
// Failures. The operations catch what their work throws, log it at error
// level ("{}", or "<operation> failed: {}", and "Unknown error!" for an
// exception of no standard type) and return what they have.
#pragma once

#include "common_clickhouse/ClickHouseConnect.h"
#include "quanvex/KQuery.h"
#include "quanvex/Log.h"
#include "quanvex/Parameter.h"
#include "quanvex/indicator/Factor.h"
#include "quanvex/plugin/PluginBoundary.h"
#include "quanvex/utilities/ResourcePool.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvx {

class TableLease;
class BaseInfoDriver;
struct StoredStockRows;
struct StoredKey;
struct FactorMetaRow;

// How long the lease of a wide table lasts without renewal by default. The
// lease is renewed on a connection of its own every quarter of that time,
// also while a long statement of a rebuild runs, so the time bounds only how
// long a holder that died or was stopped blocks the table's changes.
constexpr std::chrono::seconds kDefaultLeaseTimeout{30};
// The least lease time the setting takes.
constexpr std::chrono::seconds kMinLeaseTimeout{5};
// The stock-manager setting of that time, in whole seconds (an int or a
// text of digits, at least kMinLeaseTimeout).
extern const char* const kLeaseTimeoutKey;

// The database of the importer's K-line tables.
extern const char* const kKDataDatabase;

// The value work of a save was cut off where the server's answer to its swap
// was lost and the server could not be asked afterwards: the table is either
// the old or the new one, and the next change of it settles which.
class SwapOutcomeUnknown : public qvx::exception {
public:
    explicit SwapOutcomeUnknown(const std::string& msg) : qvx::exception(msg) {}
};

// The stored values of one stock and formula, in date order.
struct StoredSeries {
    DatetimeList dates;
    PriceList values;
};

class ClickHouseFactorDriver {
public:
    // Checks the connection settings of the stock manager's parameters
    // (connectParameter: a setting that is not text, or a port that is not a
    // number, throws) and the lease time (kLeaseTimeoutKey), and keeps them
    // when they name a host or a port. Nothing is sent and nothing is
    // logged: the store connects on its first use, so a process that never
    // uses it never reaches its server. Then the settings are those kept, or
    // else the stock manager's of that moment, or, when those name no host
    // and no port either, the base-information driver's that
    // setBaseInfoDriver gave, with the stock manager's "db" or "qvx_data"
    // (the host loaded its data through that driver alone); the pool is
    // made (poolSizeFor
    // the hardware thread count, up to 100 idle), and the fixed tables
    // factor_meta, factor_day and factor_set are created when they are
    // missing, before the first operation's own statement. A failure to reach
    // the server or to create the tables is logged at error level and the
    // operation goes on; the next one tries the tables again.
    ClickHouseFactorDriver();
    // Deletes the pool: idle connections close at once, lent ones when they
    // are given back.
    virtual ~ClickHouseFactorDriver();
    ClickHouseFactorDriver(const ClickHouseFactorDriver&) = delete;
    ClickHouseFactorDriver& operator=(const ClickHouseFactorDriver&) = delete;

    // --- definitions ------------------------------------------------------

    // Whether the pair's current definition is active.
    bool hasFactor(const std::string& name, const KQuery::KType& ktype);
    // The pair's current active definition, with its stored name and the
    // K type asked for; a missing or retired pair logs "Can't find factor:
    // {name} {ktype}" and gives a default Factor.
    Factor getFactor(const std::string& name, const KQuery::KType& ktype);
    // One look-up of the pair's current active definition: found tells
    // whether the look-up ran (its failure is logged at error level), factor
    // holds the definition when there is one; a missing or retired pair is
    // no failure and logs nothing.
    struct FactorLookup {
        bool found = false;
        std::optional<Factor> factor;
    };
    FactorLookup findFactor(const std::string& name, const KQuery::KType& ktype);
    // The current active definition of every pair, of every K type. A row
    // with an empty formula is left out with the warning "Empty formula for
    // factor {}"; a formula or block that cannot be read ends the list there.
    std::vector<Factor> getAllFactors();
    // Retires the pair's definition and drops its value column from the
    // K type's value table (under the table's lease; not when a save has
    // stored the pair again meanwhile, whose column it is). The name must pass
    // isValidName and the K type must be one the host knows; otherwise
    // nothing is sent. The retirement is a server mutation, waited for: a
    // save right after the call sees the pair retired. A lost answer is
    // settled by running the retirement again and by looking for the column.
    void removeFactor(const std::string& name, const KQuery::KType& ktype);
    // Writes a new version row of the factor's definition. The name must pass
    // isValidName and the K type must be one the host knows. For a factor
    // that keeps wide values the row goes in under the value table's lease,
    // after a cut-off swap of the table is settled, and under that lease the
    // save decides whether the factor's value column holds its definition's
    // values (the column's mark, valuesMark: the same formula, start date
    // and recover type; for a column without a mark: the stored definition
    // had the same ones and was active): when not,
    // the values are computed and swapped in beside the old column, under
    // the same lease (see _saveFactorValues), so loads get the old values
    // until the new ones are in. So two saves of one name end with the
    // values of the definition saved later. The definition row goes in
    // through insertOnce, by a fenced insert (_insertDefinition), after the
    // table is mended (_mendTable). When the values cannot be
    // stored after the row went in, the row is withdrawn again under the
    // lease (_withdrawDefinition), so that no active factor stands without
    // values, and that is said at error level. A
    // factor that keeps values cannot be named market, code or date (the
    // key columns of the value tables).
    void saveFactor(const Factor& factor);

    // --- factor sets ------------------------------------------------------

    // Replaces the stored member list of the set (its name, K type and the
    // member names in list order). An empty set, or one without a name or
    // K type, changes nothing.
    void saveFactorSet(const FactorSet& set);
    // The set with its members' current active definitions, in stored order,
    // and an empty block; it carries the name as given. A member that has no
    // active definition of the set's K type is left out; one that cannot be
    // read is left out with the warning "Failed to load factor {}: {}".
    FactorSet getFactorSet(const std::string& in_name, const KQuery::KType& ktype);
    // Every stored set, by name, then K type.
    std::vector<FactorSet> getAllFactorSets();
    void removeFactorSet(const std::string& name, const KQuery::KType& ktype);

    // --- stored values ----------------------------------------------------

    // Seeds an empty wide value table of the K type with one row (market,
    // code, date) for every bar of that type of every stock the host knows,
    // with no values yet, under the table's lease. A table that holds any
    // row (asked again under the lease) is left as it is.
    void fillFactorTableIfEmpty(const KQuery::KType& ktype);
    // Brings the stored factors of the K type in step with the host: rows of the
    // wide table whose bar is no longer in the K-line table are deleted (of a
    // derived K type, the open period's row stays while the host's bars give
    // that period); every stored factor whose block names a host block that has
    // changed is stored again with the host's block (_updateFactorBlock); then
    // each stock's values of the factors of this K type that keep values are
    // computed from each factor's start date, in one pool task per stock, and
    // compared with its stored rows: bars without a row get one, and a stored
    // row whose value differs from the computed one by more than rounding
    // (FactorValues.cpp states the rule) is written again. So the store learns
    // of a period closed since its row was written (whatever updates were
    // skipped) and of a corrected bar (removed and sent again, in any order with
    // the updates) from the values themselves, and a row lost in between is
    // written again. With nothing new or corrected this costs one more read of
    // the table's rows than appending alone, and sends no mutation and no
    // insert; an info line counts the rows written. Only the rows of the host's
    // markets are read. All of it under the table's lease, after the table is
    // mended (_mendTable); the rows go in by one fenced insert from a table of
    // the holder's own (_publishRows), the stored rows that are written again
    // deleted right before it (_deleteStagedKeys). A factor whose value column
    // is still missing is left out with a warning; the others are updated.
    void updateAllFactorsValues(const KQuery::KType& ktype);
    // Stores given values of a price-list factor for one stock in the
    // factor's value table: with replace they become the stock's values,
    // else only the dates after the stock's last stored one are added. A
    // replace adds the new rows before it deletes the old ones, so a failure
    // in between leaves the stock with its old values, or with both.
    void savePriceList(const Factor& factor, const std::string& market, const std::string& code,
                       const DatetimeList& dates, const PriceList& values, bool replace);
    // The stored values of the formulas for the stocks over the query, one row
    // per stock in stock order, each with one indicator per formula: stored
    // values are read for all stocks at once (the wide table for ordinary
    // formulas, a price-list factor's own table for price lists), each entry is
    // the formula filled with its stored values and then bound to the stock's K
    // data on the host's pool (with align, aligned first to align_dates or the
    // "SH" trading calendar, a stock without K data getting NaN over those
    // dates; with tovalue, reduced to result 0). An entry without stored values
    // over the query (days after the last update, a stock without rows) is its
    // formula computed on the stock's K data; stored values are followed on the
    // K data's later bars by the formula's values there. When no formula has
    // values to read (none is stored, or the markets' calendars give no date),
    // every entry is an unbound clone of its formula. A null stock throws
    // qvx::exception before anything is read; a failure of the store is logged
    // and the rows made so far are returned. A table that a swap has taken away
    // for a moment is looked up again (see _readStoredValues); a formula without
    // a column logs why.
    std::vector<IndicatorList> loadIndicatorValues(const IndicatorList& formulas,
                                                   const StockList& stocks, const KQuery& query,
                                                   bool align, bool fill_null, bool tovalue,
                                                   const DatetimeList& align_dates);
    // The reading half of loadIndicatorValues: series[i][j] holds the values
    // stored for stock i and formula j over the query's dates (of stocks
    // with the same key the later one, of formulas whose names are equal in
    // upper case the later one). A few thousand stocks per statement; a
    // statement run again after a broken link starts its series afresh.
    // Between the two renames of a swap (18.16 runs them one after the
    // other) the wide table is missing, or an empty one made meanwhile
    // stands in its place: a look-up that finds a column missing while the
    // swap's tables stand, or a read that finds the table or a column gone,
    // starts again after a pause, for some 5 s at most; a formula still
    // without a column is named in a warning with the reason. The table is
    // named, not made. Failures throw.
    // `read`, when given, tells whether any statement was to be sent (a
    // formula with a column or table, and calendar dates to read).
    std::vector<std::vector<StoredSeries>> _readStoredValues(const IndicatorList& formulas,
                                                             const StockList& stocks,
                                                             const KQuery& query,
                                                             bool* read = nullptr);

    // --- tables -----------------------------------------------------------

    // "factor_" and the K type, lower case; the table is created when it is
    // missing (factor_day comes with the driver). A K type the host does not
    // know throws qvx::exception "Invalid ktype! {}" before anything is sent.
    std::string _getFactorTableName(const KQuery::KType& ktype);
    // The same name, checked the same way, without making the table: for
    // readers, which must not make an empty table where a swap has taken
    // the table away for a moment.
    static std::string factorTableNameOf(const KQuery::KType& ktype);
    // "factor_{name}_{ktype}_values", lower case, created when missing. The
    // name must pass isValidName and the K type must be one the host knows
    // (qvx::exception otherwise, before anything is sent).
    std::string _getFactorValuesTableName(const std::string& name, const KQuery::KType& ktype);

    // --- settings ---------------------------------------------------------

    // The pool's settings from the stock manager's parameters: "host"
    // (default 127.0.0.1), "usr" ("default"), "pwd" (""), "db" ("qvx_data")
    // as text and "port" ("9000") converted strictly to an int (an optional
    // sign, then decimal digits only). A key that holds no text throws
    // std::runtime_error "failed conversion param: <key>", a port that does
    // not convert boost::bad_lexical_cast. "recv_timeout" and "send_timeout"
    // are the connections' socket time-outs in whole seconds, an int or a
    // text of digits (300 when absent, 0 for none), as for the other
    // drivers, and "connect_timeout" how long a refused or cut connect is
    // tried again (20 when absent, 0 for not at all); a negative one throws
    // qvx::exception.
    static Parameter connectParameter(const Parameter& managerParams);
    // The pool's maximum for a hardware thread count: the smaller of that
    // count and 20, and at least 1 when the count cannot be told (0).
    static size_t poolSizeFor(unsigned hardwareThreads);
    size_t maxConnections() const { return m_maxConnections; }
    // The lease time of the settings (kLeaseTimeoutKey): kDefaultLeaseTimeout
    // when absent; a value that is not a whole number of seconds, at least
    // kMinLeaseTimeout, throws.
    static std::chrono::seconds leaseTimeoutSetting(const Parameter& managerParams);

    // The base-information driver made with this one: its settings serve
    // when the stock manager's parameters name no host and no port at the
    // store's first use (the host loaded its data through that driver).
    void setBaseInfoDriver(std::weak_ptr<BaseInfoDriver> driver);

    // How long the lease of a wide table lasts without renewal (see
    // FactorLease.h): a holder that died blocks the table's changes for that
    // long. kLeaseTimeoutKey of the settings unless set here; at least 1 s.
    void setLeaseTimeout(std::chrono::seconds timeout) {
        m_leaseTimeout = timeout;
        m_leaseTimeoutSet = true;
    }

private:
    using Connection = ResourcePool<ClickHouseConnect>::ResourcePtr;

    // A connection of the pool, waiting without a time limit when all are
    // lent; the first one makes the pool and the fixed tables.
    Connection _connect();
    // The pool, made on first use with the settings of that moment, and the
    // fixed tables, created when missing until that succeeds once.
    ResourcePool<ClickHouseConnect>& _pool();
    // A new connection of the pool's settings outside the pool: a lease's
    // own, which no operation's work can take.
    std::shared_ptr<ClickHouseConnect> _leaseConnect();
    // The table's lease on a connection of its own.
    std::unique_ptr<TableLease> _takeLease(const std::string& table);

    // Whether the table of the connection's database has the factor's value
    // column (_valueColumns not empty).
    bool _columnExists(const std::string& table, const std::string& column);
    // The value columns of the table that belong to the factor name: those
    // whose upper-cased name equals factorKey(name), the key columns market,
    // code and date never among them.
    std::vector<std::string> _valueColumns(const std::string& table, const std::string& name);
    std::vector<std::string> _valueColumnsOn(ClickHouseConnect& conn, const std::string& table,
                                             const std::string& name);
    // Every value column of the table as it is spelled, by its factorKey
    // (the first of two that differ only in case).
    std::unordered_map<std::string, std::string> _valueColumnsByKey(const std::string& table);
    // The names of the table's columns that meet `condition`, a condition
    // on system.columns.
    static std::vector<std::string> _columnNamesOn(ClickHouseConnect& conn,
                                                   const std::string& table,
                                                   const std::string& condition);
    // The condition of _columnNamesOn for the factor's value columns.
    static std::string _valueColumnCondition(const std::string& name);

    // Stores the factor again, unchanged but for the block it carries: its
    // stored rows are retired and a new active row is written whose creation
    // and update times are the time of the refresh.
    void _updateFactorBlock(const Factor& factor, TableLease* lease = nullptr);
    // Inserts one active definition row: name, K type, texts and flags of
    // the factor, the archive texts given, the creation and start seconds
    // given (0 for the creation time: the row's version). Returns the row's
    // version (update_at seconds). Under a lease the row is published by a
    // fenced insert from a table of the holder's own (stagingMetaName).
    uint64_t _insertDefinition(const Factor& factor, const std::string& formulaText,
                               const std::string& blockText, uint64_t createSeconds,
                               uint64_t startSeconds, TableLease* lease = nullptr);

    // The removal's drop of the factor's value columns (see _valueColumns)
    // from the table of ktype, under the table's lease; nothing is dropped
    // when the pair has an active definition by then (saved again after its
    // retirement: the column is that save's).
    void _dropValueColumns(const std::string& table, const std::string& name,
                           const KQuery::KType& ktype);
    // The same, with the table's lease held and its swap settled.
    void _dropValueColumnsHeld(const std::string& table, const std::string& name,
                               TableLease& lease);
    // The drops alone, on the connection given: the table is rebuilt
    // without the columns beside itself and swapped in by a fenced rename
    // (_rebuildAndSwap).
    void _dropValueColumnsOn(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                             const std::string& name);
    // Under the table's lease, right after a cut-off swap is settled: the
    // value columns of no active factor of the K type go (a removal cut off
    // after its retirement), and an active factor that keeps values but
    // whose column does not hold its formula's values (its save lost its
    // lease or its link for good) gets them computed and its definition
    // again as a row of this holder's (a newer version, by the fenced
    // insert), so that a late withdrawal of the cut-off save, which retires
    // only that save's own row, leaves the mended factor standing; each said
    // as a warning.
    void _mendTable(TableLease& lease, const std::string& table, const KQuery::KType& ktype);
    // A save that could not store its values: its definition row (version)
    // is withdrawn under the lease, with the pair's older rows, unless a
    // newer row stands or the values stand after all; said at error level.
    void _withdrawDefinition(const Factor& factor, const std::string& formulaText,
                             uint64_t version);
    // Whether the factor's value columns of the table (one at least) all
    // carry the mark and hold values.
    bool _valuesStand(ClickHouseConnect& conn, const std::string& table, const std::string& name,
                      const std::string& mark);
    // Whether the column of the table holds any value (not NULL).
    static bool _columnHasValues(ClickHouseConnect& conn, const std::string& table,
                                 const std::string& column);

    // The mark a value column carries as its comment: which definition
    // computed the values it holds, by what of it makes the values (the
    // block aside, which a save compares itself): the formula (its stored
    // archive text, formulaText), the start date (its stored seconds) and
    // the recover type.
    static std::string valuesMark(const std::string& formulaText, uint64_t startSeconds,
                                  uint8_t recoverType);
    // The mark of the factor's values, as a save of it stores them.
    static std::string valuesMarkOf(const Factor& factor, const std::string& formulaText);
    // The mark of a current definition row.
    static std::string valuesMarkOf(const FactorMetaRow& row);
    // The mark that earlier stores set: the formula alone, whatever start
    // date computed the values.
    static std::string formulaOnlyMark(const std::string& formulaText);
    // The factor's value columns of the table with their marks ("" for a
    // column of a store that set none).
    std::vector<std::pair<std::string, std::string>> _markedValueColumns(ClickHouseConnect& conn,
                                                                         const std::string& table,
                                                                         const std::string& name);
    // The pair's current active definition, none when the pair has none.
    std::optional<FactorMetaRow> _activeDefinition(ClickHouseConnect& conn, const std::string& name,
                                                   const KQuery::KType& ktype);
    // Whether a stored formula text is the formula whose archive text is
    // formulaText (the same formula stored in another form counts).
    static bool sameFormula(const std::string& stored, const std::string& formulaText);
    // Whether a stored definition computes the values that the factor with
    // the formula text formulaText computes: the same formula, start date
    // and recover type (the block is compared by FactorManager::saveFactor).
    static bool sameValues(const FactorMetaRow& stored, const Factor& factor,
                           const std::string& formulaText);
    // Whether the factor's stored definition computes other values than the
    // factor (see sameValues), which then makes its stored values stale.
    bool _valuesChanged(const Factor& factor, const std::string& formulaText);

    // The value work of saveFactor, for a factor that keeps values and whose
    // value column was found missing or stale under the lease (formulaText:
    // its formula's archive text); start is the first date. A lease taken
    // over while the save was held up past its time (stopped, swapped out)
    // is said at error level, and the value work runs once more under a new
    // lease. The
    // values are computed batch by batch on the host's pool into a temporary
    // table under the table's lease; then the table is rebuilt with the
    // new column beside a copy of all its rows and swapped in by one RENAME.
    // A lost session before the swap runs the whole value work once more.
    // Under the lease, before the swap, the save finds out which formula the
    // values must come from: none are stored when the active definition has
    // another formula by then (a later save defined the factor anew and
    // stores its own), or when there is none (removed meanwhile); a column
    // of the factor marked with its formula stands; any other is left out
    // of the rebuild, which adds the new one.
    // held: the lease the definition went in under, kept for the first run.
    void _saveFactorValues(const Factor& factor, const std::string& table, const Datetime& start,
                           const std::string& formulaText,
                           std::unique_ptr<TableLease> held = nullptr);
    // The computing half: the temporary table tmp made on conn and filled.
    void _computeIntoTemporary(ClickHouseConnect& conn, const Factor& factor,
                               const StockList& stocks, const std::string& tmp,
                               const Datetime& start);
    // The rebuild and swap of _saveFactorValues on the value connection,
    // under the lease; swapped tells whether the swap happened when it
    // throws. First it decides which values the table must hold (see
    // _saveFactorValues): nothing is stored when the active definition has
    // another formula by then, or when a column marked with this formula
    // stands by now; a column of the factor with another mark (or none) is
    // left out of the rebuild (it stands until the swap), and the new
    // column gets this formula's mark (valuesMark).
    void _rebuildWithColumn(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                            const std::string& tmp, const Factor& factor,
                            const std::string& formulaText, bool& swapped);

    // A column a rebuild adds: its name, the temporary table of its values
    // and its mark.
    struct NewColumn {
        std::string column;
        std::string tmp;
        std::string mark;
    };
    // Rebuilds the table beside itself as stagingNewName, without the
    // columns `drop` and with `add` (when given), copying every row, and
    // swaps it in by one fenced RENAME; swapped as for _rebuildWithColumn.
    void _rebuildAndSwap(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                         const std::vector<std::string>& drop, const NewColumn* add, bool& swapped);

    // The tables of a rebuild carry its holder's tag: "<table>_new_<tag>"
    // and "<table>_old_<tag>" (TableLease::tag).
    static std::string stagingNewName(const std::string& table, const TableLease& lease);
    static std::string stagingOldName(const std::string& table, const TableLease& lease);
    // The holder's own tables of rows that a fenced insert publishes: an
    // update's new rows ("<table>_add_<tag>") and a definition row
    // ("<table>_meta_<tag>", table: the wide table of the lease).
    static std::string stagingAddName(const std::string& table, const TableLease& lease);
    static std::string stagingMetaName(const TableLease& lease);
    // The holder's own table of the keys of rows that a delete takes
    // ("<table>_keys_<tag>").
    static std::string stagingKeysName(const std::string& table, const TableLease& lease);
    // Makes `staging` (dropped first when it stands) as a Memory table with
    // the columns of `like` by name and type (LowCardinality(T) as T), and
    // returns their names, backquoted and joined by ", ".
    static std::string _makeStaging(ClickHouseConnect& conn, const std::string& staging,
                                    const std::string& like);

    // Which of a wide table and the tables of rebuilds exist (of any holder,
    // and "<table>_new" and "<table>_old" of a store that put no tag in
    // their names).
    struct SwapState {
        bool table = false;    // the table
        bool staging = false;  // some "<table>_new..."
        bool old = false;      // some "<table>_old..."
        std::vector<std::string> stagingNames;
        std::vector<std::string> oldNames;
    };
    SwapState _swapState(ClickHouseConnect& conn, const std::string& table);
    // Right after the lease is taken: puts right what an interrupted rebuild
    // left. A swap cut off between its renames is completed, a table found
    // only as an "_old" is put back, and then, while the table exists, the
    // rebuild tables of every other holder go (their operations no longer
    // hold the lease).
    void _settleSwap(ClickHouseConnect& conn, TableLease& lease, const std::string& table);
    // After a failed rebuild: this holder's own tables go; when the table is
    // found aside, it is put right only while the lease is still held.
    void _dropOwnStaging(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                         bool swapped);
    // After a lost answer to the swap (lost: why): the tables are asked what
    // happened, and the swap is finished or run again accordingly; a server
    // that cannot be asked throws.
    void _settleLostSwap(ClickHouseConnect& conn, TableLease& lease, const std::string& table,
                         const std::string& lost);

    // The rows of a derived K type's wide table after each stock's last
    // closed period (not in the K-line table), by stock key (market and
    // code): their dates.
    using OpenRows = std::unordered_map<std::string, std::vector<uint64_t>>;
    // Deletes the rows of the K type's wide table of the host's markets
    // whose bar is not in the importer's K-line table of that type, and
    // waits until they are gone; a table without such a row gets no
    // mutation. Of a derived K type, whose K-line table holds the closed
    // periods only, the rows after a stock's last closed period are left to
    // the update and returned (the open period's row among them). Only the
    // rows of the host's markets are read. The delete is sent under the
    // lease (confirmed first); without one nothing is deleted.
    OpenRows _checkAndRemoveInvalidData(const KQuery::KType& ktype, TableLease* lease);
    // Deletes the rows of the keys from the wide table by one mutation that
    // reads them from a table of the holder's own, after a check of the
    // lease, and waits until they are gone.
    void _deleteKeys(TableLease& lease, const std::string& table,
                     const std::vector<StoredKey>& keys);
    // The value work of updateAllFactorsValues for the selected factors,
    // under the table's lease (renewed as the stocks go by); a factor
    // without a value column is left out with a warning.
    void _updateStoredValues(const std::vector<Factor>& selected, const KQuery::KType& ktype,
                             TableLease& lease, const OpenRows& open);
    // Publishes the rows of the holder's own staging table (names: its
    // columns) into the wide table by one fenced insert; a lost answer is
    // settled by asking the table which of their keys it holds (it holds
    // none of them before). Returns how many rows the staging table held.
    uint64_t _publishRows(TableLease& lease, const std::string& table, const std::string& staging,
                          const std::string& names);
    // Before the fenced insert of rows that are written again: deletes the
    // rows of the wide table whose keys the staging table holds, under a
    // check of the lease, and waits until they are gone.
    void _deleteStagedKeys(TableLease& lease, const std::string& table, const std::string& staging);
    // One stock's rows of the factors into the staging table, in one block
    // (columns[i] is the value column of factors[i]; the columns after the
    // factors' are the table's other value columns): each factor computed from
    // its start date on the stock's bars as a save computes it, and compared
    // with the stored rows (stored: the stock's, none when it has no row). A bar
    // without a row gets a new one; a stored row where a factor's value differs
    // from the computed one by more than rounding is written again, its other
    // columns as stored. For a derived K type every bar of the stock after its
    // last stored date gets its row, valued or not (a later save stores values
    // on the table's rows only), and of its stored rows after its last closed
    // period (open: their dates, from the purge) those whose period the host's
    // bars do not give go to `gone`. Returns how many stored rows it writes
    // again (0 when the stock's work failed, which is logged).
    size_t _updateAllFactorsValuesByStock(const std::vector<Factor>& factors,
                                          const std::vector<std::string>& columns,
                                          const std::string& table, const KQuery::KType& ktype,
                                          const Stock& stock, const StoredStockRows* stored,
                                          const std::vector<uint64_t>* open,
                                          std::vector<uint64_t>& gone);

    std::mutex m_poolMutex;  // guards the making of the pool and the fixed tables
    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
    std::atomic<bool> m_ready{false};  // the pool made and the fixed tables created
    Parameter m_settings;              // the pool's settings, once made
    std::optional<Parameter>
        m_given;  // the stock manager's settings at construction, when they name a server
    std::weak_ptr<BaseInfoDriver> m_baseInfo;
    size_t m_maxConnections = 0;
    std::chrono::seconds m_leaseTimeout{kDefaultLeaseTimeout};
    bool m_leaseTimeoutSet = false;
};

// How the store's guards log a failure: lead followed by its text made one
// bounded line (logText; server texts quote statements and caller texts, and
// the store's own exception messages carry caller texts as they are, to be
// escaped once, here), or "Unknown error!" for an exception of no standard
// type, as the other plug-ins' guards.
FailureLog storeFailure(std::string lead = "");

// Inside a catch block: logs the failure being handled as storeFailure(lead).
void logStoreFailure(const spdlog::source_loc& where, std::string_view lead = "");

// The process's one factor driver; empty until the host first asks the
// plug-in for a base-information driver, deleted when the library unloads.
extern std::unique_ptr<ClickHouseFactorDriver> g_factorDriver;

// Makes a new driver and only then puts it in g_factorDriver, deleting the
// previous one; when the construction throws, the exception passes on and
// g_factorDriver keeps what it held. No factor operation may run meanwhile.
void replaceFactorDriver();

}  // namespace qvx
