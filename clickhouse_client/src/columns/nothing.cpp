// The Nothing column (bare NULL, empty array).
#include "clickhouse/columns/nothing.h"

#include <algorithm>

#include "clickhouse/exceptions.h"
#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse {

// Keeps nothing but a row count, since its rows have no values: appending adds two counts and
// slicing clips one. On the wire each row is still one placeholder byte, skipped on load and
// written as '0' on save.
ColumnNothing::ColumnNothing() : Column(Type::CreateNothing()) {}
ColumnNothing::ColumnNothing(size_t rows) : Column(Type::CreateNothing()), rows_(rows) {}

void ColumnNothing::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnNothing>() : nullptr;
    if (!o) throw ValidationError("cannot append a column of another type to a Nothing column");
    rows_ += o->rows_;
}

ColumnRef ColumnNothing::Slice(size_t begin, size_t len) const {
    // Tested first because rows_ - begin would wrap around; of 5 rows, Slice(3, 10) keeps 2.
    if (begin >= rows_) return std::make_shared<ColumnNothing>();
    return std::make_shared<ColumnNothing>(std::min(len, rows_ - begin));
}

ColumnRef ColumnNothing::CloneEmpty() const { return std::make_shared<ColumnNothing>(); }

void ColumnNothing::LoadBody(wire::WireInput& in, size_t rows) {
    in.Skip(rows);
    rows_ += rows;
}

void ColumnNothing::SaveBody(wire::WireOutput& out) const {
    for (size_t i = 0; i < rows_; ++i) out.WriteByte('0');
}

}  // namespace clickhouse
