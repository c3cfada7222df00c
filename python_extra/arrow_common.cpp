// The builders, fields, tables and title translation shared by the views.
#include "python_extra/arrow_common.h"

#include "quanvex/utilities/Misc.h"

#include <arrow/array/util.h>
#include <arrow/scalar.h>
#include <fmt/format.h>

#include <utility>

namespace qvx {

// Supplies the pieces the views share, so that types and titles agree between them. The nanosecond
// timestamp type made here serves the date builder as well as the date fields, which keeps a built
// column in line with its schema. Titles go through translation before they become nullable
// fields, and fields and finished arrays are then joined into a table by position. The empty
// market view is put together the same way, and its schema also labels the filled market view.
std::shared_ptr<arrow::DataType> nanoTimestampType() {
    return arrow::timestamp(arrow::TimeUnit::NANO);
}

NanoTimestampBuilder::NanoTimestampBuilder()
    : arrow::TimestampBuilder(nanoTimestampType(), arrow::default_memory_pool()) {}

std::shared_ptr<arrow::Field> viewField(const std::string& name,
                                        const std::shared_ptr<arrow::DataType>& type) {
    // Nullable because an indicator column can hold nulls, as when an aligned result does not have
    // one value per date.
    return arrow::field(name, type, /*nullable=*/true);
}

std::shared_ptr<arrow::Table> viewTable(arrow::FieldVector fields, arrow::ArrayVector arrays) {
    // With no row count given, Arrow takes it from the first column, so the arrays must already
    // share one length and follow the field order.
    return arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays));
}

std::string translateColumnName(const char* title) {
    // The translated title is itself parsed as a format string, with no arguments: a literal brace
    // in it must be doubled, and a placeholder would throw.
    return fmt::format(fmt::runtime(lang_htr(title)));
}

std::shared_ptr<arrow::Table> crtEmptyMarketView() {
    const auto f64 = arrow::float64();
    // The order must match MarketColumns::all(), whose arrays are put under this schema by
    // position; swapping two float64 fields would mislabel data without an error.
    arrow::FieldVector fields = {
        viewField(translateColumnName("market_code"), arrow::utf8()),
        viewField(translateColumnName("stock_name"), arrow::utf8()),
        viewField(translateColumnName("date"), nanoTimestampType()),
        viewField(translateColumnName("open"), f64),
        viewField(translateColumnName("high"), f64),
        viewField(translateColumnName("low"), f64),
        viewField(translateColumnName("close"), f64),
        viewField(translateColumnName("amount"), f64),
        viewField(translateColumnName("volume"), f64),
        viewField(translateColumnName("yesterday_close"), f64),
        viewField(translateColumnName("turnover"), f64),
        viewField(translateColumnName("amplitude"), f64),
        viewField(translateColumnName("price_change"), f64),
        viewField(translateColumnName("total_market_cap"), f64),
        viewField(translateColumnName("circulating_market_cap"), f64),
        viewField(translateColumnName("pe"), f64),
        viewField(translateColumnName("pb"), f64),
    };

    arrow::ArrayVector arrays;
    // The scalar is null but repeated zero times, so it only lends its type to an empty array.
    auto code_arr = arrow::MakeArrayFromScalar(arrow::StringScalar(), 0);
    QVX_ASSERT(code_arr.ok());
    arrays.push_back(*code_arr);
    auto name_arr = arrow::MakeArrayFromScalar(arrow::StringScalar(), 0);
    QVX_ASSERT(name_arr.ok());
    arrays.push_back(*name_arr);
    auto date_arr = arrow::MakeArrayFromScalar(arrow::TimestampScalar(nanoTimestampType()), 0);
    QVX_ASSERT(date_arr.ok());
    arrays.push_back(*date_arr);
    // Indices 0 to 2 are the text and date columns above; the 14 fields from 3 to 16 are float64.
    for (size_t i = 3; i < fields.size(); ++i) {
        auto arr = arrow::MakeArrayFromScalar(arrow::DoubleScalar(), 0);
        QVX_ASSERT(arr.ok());
        arrays.push_back(*arr);
    }
    return viewTable(std::move(fields), std::move(arrays));
}

}  // namespace qvx
