// Nothing: the type of a bare NULL (Nullable(Nothing)) or of [] (Array(Nothing)).
// It has no values, only a row count; on the wire each row is one byte.
#pragma once

#include "clickhouse/columns/column.h"

namespace clickhouse {

class ColumnNothing final : public Column {
public:
    ColumnNothing();
    explicit ColumnNothing(size_t rows);

    size_t Size() const override { return rows_; }
    void Clear() override { rows_ = 0; }
    void Reserve(size_t) override {}
    void AppendDefault() override { ++rows_; }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    size_t rows_ = 0;
};

}  // namespace clickhouse
