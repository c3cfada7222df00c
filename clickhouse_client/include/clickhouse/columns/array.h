// Array(T): a column of T holding the elements of all rows one after another,
// plus the cumulative end offset of each row.
#pragma once

#include <cstdint>
#include <vector>

#include "clickhouse/columns/column.h"

namespace clickhouse {

class ColumnArray final : public Column {
public:
    // An Array column over the element column `nested`, which should be empty
    // (elements already in it become the column's first row).
    explicit ColumnArray(ColumnRef nested);

    // Appends one row holding all rows of `values` (of the element type).
    void AppendAsColumn(const ColumnRef& values);
    // The elements of row i as a new column; bounds-checked.
    ColumnRef GetAsColumn(size_t i) const;
    size_t GetSize(size_t i) const;
    ColumnRef Nested() const { return nested_; }
    const std::vector<uint64_t>& GetOffsets() const { return offsets_; }

    size_t Size() const override { return offsets_.size(); }
    void Clear() override;
    void Reserve(size_t rows) override { offsets_.reserve(rows); }
    void AppendDefault() override;
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    uint64_t Begin(size_t i) const { return i == 0 ? 0 : offsets_[i - 1]; }

    ColumnRef nested_;
    std::vector<uint64_t> offsets_;
};

}  // namespace clickhouse
