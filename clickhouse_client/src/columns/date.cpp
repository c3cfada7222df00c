// Date and DateTime columns.
#include "clickhouse/columns/date.h"

#include "clickhouse/exceptions.h"
#include "columns/fixed_io.h"

namespace clickhouse {

// --- Date ---------------------------------------------------------------------

ColumnDate::ColumnDate() : Column(Type::CreateDate()) {}

// Stores whole days since the epoch in 16 bits and drops the time of day: 172805 seconds becomes
// day 2. The last accepted day is 65535.
void ColumnDate::Append(std::time_t seconds) {
    // The sign needs its own test, since division truncates toward zero and -1 would otherwise
    // pass as day 0.
    if (seconds < 0 || seconds / 86400 > 65535) {
        throw ValidationError("time " + std::to_string(seconds) + " is outside the range of Date");
    }
    data_.push_back(static_cast<uint16_t>(seconds / 86400));
}

void ColumnDate::Append(const ColumnRef& other) {
    // A null reference and a column of another class both end up as a null o and are rejected
    // together.
    auto o = other ? other->As<ColumnDate>() : nullptr;
    if (!o) throw ValidationError("cannot append a non-Date column to a Date column");
    data_.insert(data_.end(), o->data_.begin(), o->data_.end());
}

ColumnRef ColumnDate::Slice(size_t begin, size_t len) const {
    auto out = std::make_shared<ColumnDate>();
    out->data_ = detail::SliceVector(data_, begin, len);
    return out;
}

ColumnRef ColumnDate::CloneEmpty() const { return std::make_shared<ColumnDate>(); }

void ColumnDate::LoadBody(wire::WireInput& in, size_t rows) { detail::LoadFixed(in, data_, rows); }

void ColumnDate::SaveBody(wire::WireOutput& out) const { detail::SaveFixed(out, data_); }

// --- DateTime -----------------------------------------------------------------

ColumnDateTime::ColumnDateTime() : Column(Type::CreateDateTime()) {}

ColumnDateTime::ColumnDateTime(std::string timezone)
    : Column(Type::CreateDateTime(std::move(timezone))) {}

// Takes over a complete type, which lets Slice and CloneEmpty share type_ with the new column.
ColumnDateTime::ColumnDateTime(TypeRef type) : Column(std::move(type)) {}

void ColumnDateTime::Append(std::time_t seconds) {
    // Negative values are rejected before the cast to unsigned; 4294967295 still fits and
    // 4294967296 throws.
    if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT32_MAX) {
        throw ValidationError("time " + std::to_string(seconds) +
                              " is outside the range of DateTime");
    }
    data_.push_back(static_cast<uint32_t>(seconds));
}

void ColumnDateTime::Append(const ColumnRef& other) {
    auto o = other ? other->As<ColumnDateTime>() : nullptr;
    if (!o) throw ValidationError("cannot append a non-DateTime column to a DateTime column");
    // Copies raw seconds without comparing timezones; this column keeps its own type.
    data_.insert(data_.end(), o->data_.begin(), o->data_.end());
}

ColumnRef ColumnDateTime::Slice(size_t begin, size_t len) const {
    // Passing type_ on keeps the timezone, which the default constructor would not receive.
    auto out = std::shared_ptr<ColumnDateTime>(new ColumnDateTime(type_));
    out->data_ = detail::SliceVector(data_, begin, len);
    return out;
}

ColumnRef ColumnDateTime::CloneEmpty() const {
    return std::shared_ptr<ColumnDateTime>(new ColumnDateTime(type_));
}

void ColumnDateTime::LoadBody(wire::WireInput& in, size_t rows) {
    detail::LoadFixed(in, data_, rows);
}

// Writes only the stored seconds; the timezone belongs to the type and is not part of the body.
void ColumnDateTime::SaveBody(wire::WireOutput& out) const { detail::SaveFixed(out, data_); }

}  // namespace clickhouse
