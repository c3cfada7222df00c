// The K-data schema text and its splitting into statements.
#include "common_clickhouse/KDataSchema.h"

#include <fmt/format.h>

namespace qvx {

namespace {

// Builds the text that creates the K-data database and its tables, and cuts such text into single
// statements. One table of definitions drives the text: each entry gives a name, a column layout
// and a partition key, and buildSchema joins the statements with semicolons. The finished text is
// a constant made at load time, which split_by_char can divide at those semicolons.
enum class Columns { KLine, TimeLine, Trans };

struct TableDef {
    const char* name;
    Columns columns;
    const char* partition;
};

constexpr const char* kByMarket = "market";
// The remainder is taken off the year, so 2017 gives 2017 - 7 = 2010, and the years 2010 to 2019
// of a market share a partition.
constexpr const char* kByDecade = "(market, toYear(date)-toYear(date)%10)";
constexpr const char* kByYear = "(market, toYear(date))";

constexpr TableDef kTables[] = {
    {"day_k", Columns::KLine, kByMarket},       {"week_k", Columns::KLine, kByMarket},
    {"month_k", Columns::KLine, kByMarket},     {"quarter_k", Columns::KLine, kByMarket},
    {"halfyear_k", Columns::KLine, kByMarket},  {"year_k", Columns::KLine, kByMarket},
    {"min_k", Columns::KLine, kByDecade},       {"min5_k", Columns::KLine, kByDecade},
    {"min15_k", Columns::KLine, kByDecade},     {"min30_k", Columns::KLine, kByDecade},
    {"min60_k", Columns::KLine, kByMarket},     {"hour2_k", Columns::KLine, kByMarket},
    {"timeline", Columns::TimeLine, kByDecade}, {"transdata", Columns::Trans, kByYear},
};

const char* columnList(Columns c) {
    switch (c) {
        case Columns::KLine:
            return "`market` String,\n"
                   "`code` String,\n"
                   "`date` DateTime,\n"
                   "`open` UInt32,\n"
                   "`high` UInt32,\n"
                   "`low` UInt32,\n"
                   "`close` UInt32,\n"
                   "`amount` UInt64,\n"
                   "`volume` UInt64\n";
        case Columns::TimeLine:
            return "`market` String,\n"
                   "`code` String,\n"
                   "`date` DateTime,\n"
                   "`price` UInt32,\n"
                   "`vol` UInt32\n";
        case Columns::Trans:
            return "`market` String,\n"
                   "`code` String,\n"
                   "`date` DateTime,\n"
                   "`price` UInt32,\n"
                   "`vol` UInt32,\n"
                   "`buyorsell` UInt8\n";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "";
}

std::string buildSchema() {
    std::string sql = "\nCREATE DATABASE IF NOT EXISTS qvx_data";
    for (const TableDef& t : kTables) {
        sql += ";\n";
        sql += fmt::format(
            "CREATE table if not exists qvx_data.{} (\n{})\n"
            "ENGINE = MergeTree()\n"
            "PARTITION BY {}\n"
            "PRIMARY KEY (market, code, date)\n"
            "ORDER BY (market, code, date)",
            t.name, columnList(t.columns), t.partition);
        // The name is a char pointer, so it is wrapped in a string_view to compare the characters
        // and not the addresses. The setting has to come after ORDER BY, at the end of the
        // statement.
        if (t.columns == Columns::KLine && std::string_view(t.name) == "day_k") {
            sql += "\nSETTINGS index_granularity = 2048";
        }
    }
    // Because of this closing semicolon, splitting the text at ';' yields an empty last piece
    // after the final table.
    sql += ";";
    return sql;
}

}  // namespace

// Set during static initialisation, whose order across source files is not fixed, so initialisers
// of globals elsewhere must not read it.
const std::string KDATA_SCHEMA_SQL = buildSchema();

// The pieces are views into text, so its storage must outlive them. Empty pieces are kept: "a;b;"
// gives "a", "b" and "", and an empty text gives one empty piece. A separator inside a quoted
// string would split too.
std::vector<std::string_view> split_by_char(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(sep, begin);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

}  // namespace qvx
