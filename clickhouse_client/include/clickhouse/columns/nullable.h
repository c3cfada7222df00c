// Nullable(T): a column of T plus a null map (ColumnUInt8, 1 = NULL). The
// value under a NULL is a placeholder: ignore it when reading.
//
// To fill one, append to Nested() and to Nulls() in step, or use AppendNull()
// for a NULL row; Size() is the size of the null map, and a nested column of
// another size is refused when the block is sent.
#pragma once

#include "clickhouse/columns/column.h"
#include "clickhouse/columns/numeric.h"

namespace clickhouse {

class ColumnNullable final : public Column {
public:
    // `nulls` must be a ColumnUInt8 of the same size as `nested`, holding 0 or 1.
    ColumnNullable(ColumnRef nested, ColumnRef nulls);
    // All rows of `nested` not NULL.
    explicit ColumnNullable(ColumnRef nested);

    bool IsNull(size_t i) const { return nulls_->At(i) != 0; }
    ColumnRef Nested() const { return nested_; }
    std::shared_ptr<ColumnUInt8> Nulls() const { return nulls_; }

    // A NULL row: a default value under a null flag.
    void AppendNull();
    // Appends the flag for a row whose value the caller appended to Nested().
    void AppendNullFlag(bool is_null) { nulls_->Append(is_null ? 1 : 0); }

    size_t Size() const override { return nulls_->Size(); }
    void Clear() override;
    void Reserve(size_t rows) override;
    void AppendDefault() override { AppendNull(); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    ColumnRef nested_;
    std::shared_ptr<ColumnUInt8> nulls_;
};

}  // namespace clickhouse
