// What every Arrow view of gridlens builds with: the column builders, the
// fields, schema and table, and the translation of column titles.
//
// A view makes one builder per column on Arrow's default memory pool,
// reserves every builder for the row count before the first append, appends
// one value per column and row, finishes the builders in column order and
// makes the table from the arrays. Every Arrow step is tested at once with
// QVX_ASSERT over the text of the call, so a failure names the builder and the
// step of the view it happened in; the Arrow status text is dropped. The
// checks therefore stay in the view's own body, where they name its locals.
#pragma once

#include "quanvex/exception.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/memory_pool.h>
#include <arrow/table.h>
#include <arrow/type.h>

#include <memory>
#include <string>

namespace qvx {

// The type of every timestamp column: nanoseconds, no time zone. A host
// Datetime is stored as its timestamp() (microseconds) times 1000, in 64-bit
// arithmetic without a range check: a Null Datetime, whose timestamp() is the
// largest signed 64-bit count, wraps to -1000 (1969-12-31 23:59:59.999999).
QVX_API std::shared_ptr<arrow::DataType> nanoTimestampType();

// A timestamp column's builder: nanosecond type, default memory pool.
class QVX_API NanoTimestampBuilder : public arrow::TimestampBuilder {
public:
    NanoTimestampBuilder();
};

// The other column builders are Arrow's own, default-constructed: float64,
// int32, int64 and utf8, each on the default memory pool.
using arrow::DoubleBuilder;
using arrow::Int32Builder;
using arrow::Int64Builder;
using arrow::StringBuilder;

// A column's field: nullable, without metadata.
QVX_API std::shared_ptr<arrow::Field> viewField(const std::string& name,
                                                const std::shared_ptr<arrow::DataType>& type);

// The table of a view: the schema of the fields (no metadata) and one chunk
// per column, the row count taken from the arrays.
QVX_API std::shared_ptr<arrow::Table> viewTable(arrow::FieldVector fields,
                                                arrow::ArrayVector arrays);

// The host's translation of a column title, passed once through the formatter
// as a format string without arguments: "{{" and "}}" become single braces, a
// replacement field or an unpaired brace throws fmt::format_error. Nothing is
// cached; the error and any exception of the host reach the caller.
QVX_API std::string translateColumnName(const char* title);

// The market view without rows: its 17 columns under translated titles,
// "market_code", "stock_name" (utf8), "date" (timestamp[ns]), then float64
// "open", "high", "low", "close", "amount", "volume", "yesterday_close",
// "turnover", "amplitude", "price_change", "total_market_cap",
// "circulating_market_cap", "pe", "pb". The full market view takes its schema.
std::shared_ptr<arrow::Table> crtEmptyMarketView();

}  // namespace qvx
