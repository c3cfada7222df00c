// The one value of a statement whose result is a single UInt64, such as a
// count(): what tools and tests ask of a server between the statements that
// matter to them.
#pragma once

#include <clickhouse/block.h>
#include <clickhouse/client.h>
#include <clickhouse/columns/numeric.h>
#include <clickhouse/exceptions.h>
#include <clickhouse/types.h>

#include <cstdint>
#include <string>

namespace clickhouse {

// The first column of the first row of the result, which must be a UInt64. A
// result of another type, or one without rows, throws ValidationError naming
// the statement and what came back: asking for the number of rows as a
// UInt64 and getting a UInt32, say, is a fault of the caller's SQL.
inline uint64_t SelectUInt64(Client& client, const std::string& query) {
    bool found = false;
    uint64_t value = 0;
    std::string other;  // the type of a first column that is no UInt64
    // The reply is read to its end before anything is thrown, so that the
    // link stays usable.
    client.Select(query, [&](const Block& block) {
        if (block.GetColumnCount() == 0 || !other.empty()) return;
        const auto column = block[0]->As<ColumnUInt64>();
        if (!column) {
            other = block[0]->Type()->GetName();
        } else if (!found && block.GetRowCount() > 0) {
            value = column->At(0);
            found = true;
        }
    });
    if (!other.empty()) throw ValidationError("'" + query + "' gives " + other + ", not UInt64");
    if (!found) throw ValidationError("'" + query + "' gives no rows");
    return value;
}

}  // namespace clickhouse
