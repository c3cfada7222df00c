// The builders, fields, tables and title translation shared by the views.
#include "python_extra/arrow_common.h"

#include "quanvex/utilities/Misc.h"

#include <fmt/format.h>

#include <utility>

namespace qvx {

std::shared_ptr<arrow::DataType> nanoTimestampType() {
    return arrow::timestamp(arrow::TimeUnit::NANO);
}

NanoTimestampBuilder::NanoTimestampBuilder()
    : arrow::TimestampBuilder(nanoTimestampType(), arrow::default_memory_pool()) {}

std::shared_ptr<arrow::Field> viewField(const std::string& name,
                                        const std::shared_ptr<arrow::DataType>& type) {
    return arrow::field(name, type, /*nullable=*/true);
}

std::shared_ptr<arrow::Table> viewTable(arrow::FieldVector fields, arrow::ArrayVector arrays) {
    return arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays));
}

std::string translateColumnName(const char* title) {
    return fmt::format(fmt::runtime(lang_htr(title)));
}

}  // namespace qvx
