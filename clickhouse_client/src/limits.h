// Bounds on everything whose size comes from the wire. A value beyond one of
// these is a ProtocolError; memory is only committed as bytes arrive.
#pragma once

#include <cstddef>

namespace clickhouse::limits {

inline constexpr size_t kMaxBlockRows = size_t{1} << 30;        // rows in one block
inline constexpr size_t kMaxArrayElements = size_t{1} << 31;    // elements below one Array column
inline constexpr size_t kMaxColumns = size_t{1} << 20;          // columns in one block
inline constexpr size_t kMaxStringValue = size_t{1} << 30;      // one String value
inline constexpr size_t kMaxFixedStringSize = size_t{1} << 24;  // N of FixedString(N)
inline constexpr size_t kMaxColumnName = size_t{1} << 20;
inline constexpr size_t kMaxTypeName = size_t{1} << 16;
inline constexpr size_t kMaxTypeDepth = 32;                    // Array(Nullable(...)) nesting
inline constexpr size_t kMaxShortString = size_t{1} << 16;     // names, time zones in Hello
inline constexpr size_t kMaxExceptionText = size_t{16} << 20;  // message and stack trace
inline constexpr size_t kMaxExceptionChain = 64;
inline constexpr size_t kMaxTableName = size_t{1} << 16;

// Initial reservations never exceed this many elements; the rest grows with
// the data that really arrives.
inline constexpr size_t kMaxReserve = size_t{1} << 20;

}  // namespace clickhouse::limits
