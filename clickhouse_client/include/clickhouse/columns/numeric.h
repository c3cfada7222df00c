// Fixed-width numeric columns: UInt8..UInt64, Int8..Int64, Float32, Float64.
// Values are kept in one contiguous vector, which the wire format fills and
// drains with a single copy.
#pragma once

#include <cstdint>
#include <vector>

#include "clickhouse/columns/column.h"

namespace clickhouse {

// Stores a column's rows as plain values of T, row i being element i of one vector. The vector's
// length is the row count, so no second counter has to be kept in step. Typed code appends and
// reads T directly, while code that knows just the Column interface goes through the overrides.
template <typename T>
class ColumnVector final : public Column {
public:
    using ValueType = T;

    ColumnVector();
    explicit ColumnVector(std::vector<T> data);

    void Append(T value) { data_.push_back(value); }
    // Bounds-checked (std::out_of_range).
    T At(size_t i) const { return data_.at(i); }
    // Unchecked, unlike At: an index of Size() or more is undefined behaviour.
    T operator[](size_t i) const { return data_[i]; }

    const std::vector<T>& GetData() const { return data_; }
    // Resizing this vector changes Size() at once. If the column is already in a Block, the
    // block's row count is stale until Block::RefreshRowCount runs.
    std::vector<T>& GetWritableData() { return data_; }

    size_t Size() const override { return data_.size(); }
    void Clear() override { data_.clear(); }
    void Reserve(size_t rows) override { data_.reserve(rows); }
    void AppendDefault() override { data_.push_back(T{}); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    std::vector<T> data_;
};

using ColumnUInt8 = ColumnVector<uint8_t>;
using ColumnUInt16 = ColumnVector<uint16_t>;
using ColumnUInt32 = ColumnVector<uint32_t>;
using ColumnUInt64 = ColumnVector<uint64_t>;
using ColumnInt8 = ColumnVector<int8_t>;
using ColumnInt16 = ColumnVector<int16_t>;
using ColumnInt32 = ColumnVector<int32_t>;
using ColumnInt64 = ColumnVector<int64_t>;
using ColumnFloat32 = ColumnVector<float>;
using ColumnFloat64 = ColumnVector<double>;

// Including files do not instantiate these themselves, so one source file must hold the matching
// explicit instantiation, or linking fails.
extern template class ColumnVector<uint8_t>;
extern template class ColumnVector<uint16_t>;
extern template class ColumnVector<uint32_t>;
extern template class ColumnVector<uint64_t>;
extern template class ColumnVector<int8_t>;
extern template class ColumnVector<int16_t>;
extern template class ColumnVector<int32_t>;
extern template class ColumnVector<int64_t>;
extern template class ColumnVector<float>;
extern template class ColumnVector<double>;

}  // namespace clickhouse
