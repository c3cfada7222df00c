// Nullable(T) columns.
#include "clickhouse/columns/nullable.h"

#include "clickhouse/exceptions.h"
#include "wire/input.h"

namespace clickhouse {

namespace {

// Pairs a nested column with a UInt8 null map of the same length, in which 1 marks a null row.
// Both constructors pass through the check here, and later operations are applied to both halves
// alike, so that row i of the map keeps describing row i of the values. On the wire the whole map
// comes before the values, for loading and saving alike.
std::shared_ptr<ColumnUInt8> CheckNulls(const ColumnRef& nested, const ColumnRef& nulls) {
    if (!nested) throw ValidationError("Nullable column needs a nested column");
    if (nested->Type()->GetCode() == Type::Nullable) {
        throw ValidationError("Nullable(Nullable(...)) is not a valid type");
    }
    auto n = nulls ? nulls->As<ColumnUInt8>() : nullptr;
    if (!n) throw ValidationError("the null map of a Nullable column must be a UInt8 column");
    if (n->Size() != nested->Size()) {
        throw ValidationError("null map of " + std::to_string(n->Size()) +
                              " rows for a nested column of " + std::to_string(nested->Size()) +
                              " rows");
    }
    return n;
}

}  // namespace

ColumnNullable::ColumnNullable(ColumnRef nested, ColumnRef nulls)
    : Column(Type::CreateNullable(nested ? nested->Type() : nullptr)), nested_(nested),
      nulls_(CheckNulls(nested, nulls)) {}

// The zero-filled map marks each row already in the nested column as not null.
ColumnNullable::ColumnNullable(ColumnRef nested)
    : ColumnNullable(nested, std::make_shared<ColumnUInt8>(
                                 std::vector<uint8_t>(nested ? nested->Size() : 0, 0))) {}

void ColumnNullable::AppendNull() {
    // A null row still takes a slot among the values, or later rows would no longer line up with
    // the map.
    nested_->AppendDefault();
    nulls_->Append(uint8_t{1});
}

void ColumnNullable::Clear() {
    nested_->Clear();
    nulls_->Clear();
}

void ColumnNullable::Reserve(size_t rows) {
    nested_->Reserve(rows);
    nulls_->Reserve(rows);
}

void ColumnNullable::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnNullable>() : nullptr;
    if (!o) throw ValidationError("cannot append a non-Nullable column to " + type_->GetName());
    CheckSameType(*o);
    nested_->Append(o->nested_);
    // The explicit ColumnRef picks the whole-column overload, not the one taking a single value.
    nulls_->Append(ColumnRef(o->nulls_));
}

ColumnRef ColumnNullable::Slice(size_t begin, size_t len) const {
    return std::make_shared<ColumnNullable>(nested_->Slice(begin, len), nulls_->Slice(begin, len));
}

ColumnRef ColumnNullable::CloneEmpty() const {
    return std::make_shared<ColumnNullable>(nested_->CloneEmpty(), std::make_shared<ColumnUInt8>());
}

void ColumnNullable::LoadBody(wire::WireInput& in, size_t rows) {
    size_t old = nulls_->Size();
    nulls_->LoadBody(in, rows);
    const auto& map = nulls_->GetData();
    uint8_t bad = 0;
    // Starts at the old size, so only the bytes just loaded are looked at. ORed zeros and ones
    // stay at most 1, while 0, 1, 2 give 3, so one test after the loop is enough.
    for (size_t i = old; i < map.size(); ++i) bad |= map[i];
    if (bad > 1) throw ProtocolError("malformed block: null map byte other than 0 or 1");
    nested_->LoadBody(in, rows);
}

void ColumnNullable::SaveBody(wire::WireOutput& out) const {
    // Checked before the first write, so a mismatch puts no part of this column into the output.
    if (nested_->Size() != nulls_->Size()) {
        throw ValidationError("Nullable column has a null map of " +
                              std::to_string(nulls_->Size()) + " rows over " +
                              std::to_string(nested_->Size()) + " values");
    }
    nulls_->SaveBody(out);
    nested_->SaveBody(out);
}

}  // namespace clickhouse
