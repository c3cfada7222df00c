// Our ClickHouse client against clickhouse-client: one SELECT of 1,000,000
// one-minute K-line rows (market, code, date, prices, amount, volume), read
// into memory by ours and thrown away by the peer (--format Null).
//
//   scripts/with-clickhouse.sh <build>/bin/bench_client_select [rows]
#include "bench_common.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A row as a reader keeps it.
struct Row {
    std::string market, code;
    uint32_t date, open, high, low, close;
    uint64_t amount, volume;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const bench::Server server = bench::serverFromEnv();
    bench::BenchTable table(server, "client", rows);
    const std::string sql =
        "select market, code, date, open, high, low, close, amount, volume from min_k "
        "where market='SH' and code='600000' order by date";

    clickhouse::Client client(bench::optionsFor(server).SetDefaultDatabase(table.db()));
    std::vector<Row> out;
    auto ours = [&] {
        out.clear();
        out.reserve(rows);
        client.Select(sql, [&out](const clickhouse::Block& b) {
            const size_t n = b.GetRowCount();
            if (n == 0) return;
            auto market = b[0]->AsStrict<clickhouse::ColumnString>();
            auto code = b[1]->AsStrict<clickhouse::ColumnString>();
            auto date = b[2]->AsStrict<clickhouse::ColumnDateTime>();
            auto open = b[3]->AsStrict<clickhouse::ColumnUInt32>();
            auto high = b[4]->AsStrict<clickhouse::ColumnUInt32>();
            auto low = b[5]->AsStrict<clickhouse::ColumnUInt32>();
            auto close = b[6]->AsStrict<clickhouse::ColumnUInt32>();
            auto amount = b[7]->AsStrict<clickhouse::ColumnUInt64>();
            auto volume = b[8]->AsStrict<clickhouse::ColumnUInt64>();
            for (size_t i = 0; i < n; ++i) {
                out.push_back(Row{std::string((*market)[i]), std::string((*code)[i]),
                                  date->GetData()[i], (*open)[i], (*high)[i], (*low)[i],
                                  (*close)[i], (*amount)[i], (*volume)[i]});
            }
        });
        if (out.size() != rows) {
            std::fprintf(stderr, "read %zu rows, expected %llu\n", out.size(),
                         static_cast<unsigned long long>(rows));
            std::exit(1);
        }
    };
    auto peer = [&] { return bench::timePeer(server, table.db(), sql); };

    bench::compare(server, fmt::format("SELECT of {} one-minute K-line rows", rows).c_str(),
                   "our client, rows into memory", ours, peer);
    return 0;
}
