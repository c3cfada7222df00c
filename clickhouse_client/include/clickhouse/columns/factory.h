// Making an empty column from a type text, as the server names types.
#pragma once

#include <string_view>

#include "clickhouse/columns/column.h"

namespace clickhouse {

// Throws ValidationError for malformed text and UnimplementedError for a
// type this client does not support.
ColumnRef CreateColumnByType(std::string_view type_name);
ColumnRef CreateColumnByType(const TypeRef& type);

}  // namespace clickhouse
