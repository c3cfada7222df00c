// A Block is a set of named columns of equal length: one packet of a query
// result, or the data of one insert.
//
// Blocks without rows are normal: a SELECT reply starts with a header block
// (the result's columns, 0 rows) and ends with a block of 0 columns and 0
// rows. Check GetRowCount() (or GetColumnCount()) before touching columns.
//
// A block handed to a select callback is valid during the call. Keep the
// Block or its ColumnRefs to use its data later: the client reuses the
// memory of columns that nobody else holds for the next block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clickhouse/columns/column.h"

namespace clickhouse {

struct BlockInfo {
    uint8_t is_overflows = 0;
    int32_t bucket_num = -1;
};

class Block {
public:
    struct Item {
        std::string name;
        ColumnRef column;
    };
    using const_iterator = std::vector<Item>::const_iterator;

    // Walks the columns of a block (name, type, column).
    class Iterator {
    public:
        explicit Iterator(const Block& block) : block_(block) {}
        bool IsValid() const { return idx_ < block_.GetColumnCount(); }
        void Next() { ++idx_; }
        const std::string& Name() const { return block_.GetColumnName(idx_); }
        TypeRef Type() const { return block_[idx_]->Type(); }
        ColumnRef Column() const { return block_[idx_]; }

    private:
        const Block& block_;
        size_t idx_ = 0;
    };

    Block() = default;
    // Reserves room for `cols` columns; `rows` is the expected row count.
    Block(size_t cols, size_t rows);

    // Adds a column. Throws ValidationError if `col` is null or its size
    // differs from the rows of the columns already in the block.
    void AppendColumn(const std::string& name, const ColumnRef& col);

    size_t GetColumnCount() const { return columns_.size(); }
    size_t GetRowCount() const { return rows_; }
    // Re-reads the row count after the columns were filled in place; throws
    // ValidationError if the columns now differ in size. Returns the count.
    size_t RefreshRowCount();

    // Bounds-checked: throws std::out_of_range for a bad index.
    const ColumnRef& operator[](size_t idx) const;
    const std::string& GetColumnName(size_t idx) const;
    TypeRef GetColumnType(size_t idx) const { return (*this)[idx]->Type(); }
    // The column named `name`, or null.
    ColumnRef GetColumn(const std::string& name) const;

    const BlockInfo& Info() const { return info_; }
    void SetInfo(const BlockInfo& info) { info_ = info; }

    const_iterator begin() const { return columns_.begin(); }
    const_iterator end() const { return columns_.end(); }

    void Clear();

private:
    BlockInfo info_;
    std::vector<Item> columns_;
    size_t rows_ = 0;
};

}  // namespace clickhouse
