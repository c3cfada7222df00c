// Columns from type texts.
#include "clickhouse/columns/factory.h"

#include "clickhouse/columns/array.h"
#include "clickhouse/columns/date.h"
#include "clickhouse/columns/nothing.h"
#include "clickhouse/columns/nullable.h"
#include "clickhouse/columns/numeric.h"
#include "clickhouse/columns/string.h"
#include "clickhouse/exceptions.h"

namespace clickhouse {

// Builds an empty column for a parsed type by switching on its code, and recurses into the item
// type for Nullable and Array. For Array(Nullable(Int8)) the innermost Int8 column is made first,
// then wrapped in a Nullable column, then in an Array column. The text overload parses its
// argument and comes through here too.
ColumnRef CreateColumnByType(const TypeRef& type) {
    switch (type->GetCode()) {
        case Type::Nothing:
            return std::make_shared<ColumnNothing>();
        case Type::Int8:
            return std::make_shared<ColumnInt8>();
        case Type::Int16:
            return std::make_shared<ColumnInt16>();
        case Type::Int32:
            return std::make_shared<ColumnInt32>();
        case Type::Int64:
            return std::make_shared<ColumnInt64>();
        case Type::UInt8:
            return std::make_shared<ColumnUInt8>();
        case Type::UInt16:
            return std::make_shared<ColumnUInt16>();
        case Type::UInt32:
            return std::make_shared<ColumnUInt32>();
        case Type::UInt64:
            return std::make_shared<ColumnUInt64>();
        case Type::Float32:
            return std::make_shared<ColumnFloat32>();
        case Type::Float64:
            return std::make_shared<ColumnFloat64>();
        case Type::String:
            return std::make_shared<ColumnString>();
        case Type::FixedString:
            // The size is part of the type, so it has to be passed on to the column.
            return std::make_shared<ColumnFixedString>(type->GetFixedStringSize());
        case Type::Date:
            return std::make_shared<ColumnDate>();
        case Type::DateTime:
            return std::make_shared<ColumnDateTime>(type->GetTimezone());
        case Type::Nullable:
            // The values come first and the UInt8 column of null marks second; both start empty
            // and so agree in length.
            return std::make_shared<ColumnNullable>(CreateColumnByType(type->GetItemType()),
                                                    std::make_shared<ColumnUInt8>());
        case Type::Array:
            // The item column is new and empty, so the Array column starts with no rows.
            return std::make_shared<ColumnArray>(CreateColumnByType(type->GetItemType()));
    }
    // Reached by codes that have no case above. An unsupported item type throws from the inner
    // call, so no partly built wrapper is returned.
    throw UnimplementedError("column type " + type->GetName() + " is not supported");
}

ColumnRef CreateColumnByType(std::string_view type_name) {
    // The parsed type is only needed during this call; errors from parsing pass to the caller
    // unchanged.
    return CreateColumnByType(Type::Parse(type_name));
}

}  // namespace clickhouse
