// String and FixedString(N) columns. All values of a column live in one byte
// store (plus end offsets for String), so decoding a block allocates per
// block, not per row. At(i) returns a view into that store: it stays valid
// until the column is changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/columns/column.h"

namespace clickhouse {

class ColumnString final : public Column {
public:
    ColumnString();
    explicit ColumnString(const std::vector<std::string>& values);

    void Append(std::string_view value);
    // `rows` rows of the same value. A column filled only this way, with one
    // value, is encoded by repeating that value's bytes, not row by row.
    void AppendRepeated(std::string_view value, size_t rows);
    // The raw bytes of row i (no character set); bounds-checked.
    std::string_view At(size_t i) const;
    std::string_view operator[](size_t i) const { return View(i); }

    size_t Size() const override { return ends_.size(); }
    void Clear() override;
    void Reserve(size_t rows) override { ends_.reserve(rows); }
    void AppendDefault() override {
        uniform_ = false;
        ends_.push_back(bytes_.size());
    }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    std::string_view View(size_t i) const {
        size_t b = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_.data() + b, ends_[i] - b);
    }

    std::string bytes_;
    std::vector<size_t> ends_;  // end offset of each value in bytes_
    // Every row holds the value of row 0 (known only when the rows came from
    // AppendRepeated alone).
    bool uniform_ = false;
};

// FixedString(N): every value is exactly N bytes. Append pads shorter values
// with zero bytes and refuses longer ones; At(i) returns all N bytes, padding
// included (as the server stores them).
class ColumnFixedString final : public Column {
public:
    explicit ColumnFixedString(size_t n);

    void Append(std::string_view value);
    // `rows` rows of the same value (padded, checked as by Append).
    void AppendRepeated(std::string_view value, size_t rows);
    std::string_view At(size_t i) const;
    std::string_view operator[](size_t i) const {
        return std::string_view(bytes_.data() + i * n_, n_);
    }
    size_t FixedSize() const { return n_; }

    size_t Size() const override { return rows_; }
    void Clear() override;
    void Reserve(size_t rows) override { bytes_.reserve(rows * n_); }
    void AppendDefault() override;
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    size_t n_;
    size_t rows_ = 0;
    std::string bytes_;
};

}  // namespace clickhouse
