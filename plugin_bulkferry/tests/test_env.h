// Shared pieces of the importer's tests: the plug-in loaded by name, direct
// queries for checking what was stored, and record makers. The server's
// address, the skip and unique names come from common_clickhouse/testing.
#pragma once

#include "common_clickhouse/sql/BaseSchema.h"
#include "common_clickhouse/testing/ChTestEnv.h"
#include "quanvex/KRecord.h"
#include "quanvex/Log.h"
#include "quanvex/plugin/PluginManager.h"
#include "quanvex/plugin/interface/ImportKDataToClickHousePluginInterface.h"

#include <clickhouse/client.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bftest {

using namespace qvx;

using qvx::test::testServer;
using qvx::test::uniqueName;

// The plug-in manager lives for the whole test program, so the libraries stay
// loaded while anything they handed out is alive.
inline PluginManager& plugins() {
    static PluginManager* pm = new PluginManager();
    return *pm;
}

inline ImportKDataToClickHousePluginInterface* importer() {
    return plugins().getPlugin<ImportKDataToClickHousePluginInterface>("bulkferry");
}

inline std::unique_ptr<clickhouse::Client> chClient() {
    return std::make_unique<clickhouse::Client>(qvx::test::clientOptions());
}

inline void chExec(const std::string& sql) { chClient()->Execute(sql); }

// Every cell of the result as text (the statement casts what it needs).
inline std::vector<std::vector<std::string>> chRows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    chClient()->Select(sql, [&](const clickhouse::Block& b) {
        for (size_t r = 0; r < b.GetRowCount(); ++r) {
            std::vector<std::string> row;
            for (size_t c = 0; c < b.GetColumnCount(); ++c) {
                auto s = b[c]->As<clickhouse::ColumnString>();
                row.push_back(s ? std::string(s->At(r)) : "?");
            }
            rows.push_back(row);
        }
    });
    return rows;
}

inline uint64_t chCount(const std::string& sql) {
    uint64_t n = 0;
    chClient()->Select(sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        if (auto c = b[0]->As<clickhouse::ColumnUInt64>()) n = c->At(0);
    });
    return n;
}

// The stored K-line rows of a stock as "date open high low close amount volume".
inline std::vector<std::string> storedKRows(const std::string& table, const std::string& market,
                                            const std::string& code) {
    std::vector<std::string> out;
    for (auto& r :
         chRows("select concat(toString(date), ' ', toString(open), ' ', toString(high), "
                "' ', toString(low), ' ', toString(close), ' ', toString(amount), ' ', "
                "toString(volume)) from qvx_data." +
                table + " where market='" + market + "' and code='" + code + "' order by date")) {
        out.push_back(r[0]);
    }
    return out;
}

inline KRecord bar(const Datetime& d, double open, double high, double low, double close,
                   double amount, double volume) {
    return KRecord(d, open, high, low, close, amount, volume);
}

// A plain bar whose prices follow from a seed.
inline KRecord seededBar(const Datetime& d, int seed) {
    const double base = 10.0 + (seed % 97) * 0.01;
    return KRecord(d, base, base + 0.05 + (seed % 7) * 0.01, base - 0.03 - (seed % 5) * 0.01,
                   base + ((seed % 3) - 1) * 0.02, 1000.0 + seed * 1.5, 100.0 + seed);
}

// The market and stock-type tables of a base-information database, as the
// base-information driver reads them (common_clickhouse/sql/base_schema.sql).
inline void createMarketAndStockTypeTables(const std::string& db) {
    for (const char* table : {"market", "stocktypeinfo"}) chExec(baseSchemaTable(db, table));
}

inline bool configure(const std::string& baseinfo_db = "qvx_base") {
    const auto server = *testServer();
    return importer()->setConfig(server.host, server.port, "default", "", baseinfo_db);
}

}  // namespace bftest
