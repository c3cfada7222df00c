// Block: named columns of equal length.
#include "clickhouse/block.h"

#include <stdexcept>

#include "clickhouse/exceptions.h"

namespace clickhouse {

// Keeps named columns together under one row count. AppendColumn takes that count from the first
// column and holds later ones to it. The columns are shared with the caller and may grow
// afterwards, so RefreshRowCount has to measure them again before the count is relied on. Lookup
// by index throws when out of range, while lookup by name returns null.
Block::Block(size_t cols, size_t rows) : rows_(0) {
    columns_.reserve(cols);
    (void)rows;
}

void Block::AppendColumn(const std::string& name, const ColumnRef& col) {
    if (!col) throw ValidationError("Block::AppendColumn: column '" + name + "' is null");
    // With 3 rows in the block, a column of 2 is refused before anything changes.
    if (!columns_.empty() && col->Size() != rows_) {
        throw ValidationError("Block::AppendColumn: column '" + name + "' has " +
                              std::to_string(col->Size()) + " rows, the block has " +
                              std::to_string(rows_));
    }
    // Must precede the push_back, after which columns_ is no longer empty.
    if (columns_.empty()) rows_ = col->Size();
    columns_.push_back(Item{name, col});
}

size_t Block::RefreshRowCount() {
    if (columns_.empty()) {
        rows_ = 0;
        return 0;
    }
    size_t rows = columns_.front().column->Size();
    for (const auto& item : columns_) {
        if (item.column->Size() != rows) {
            throw ValidationError("Block::RefreshRowCount: column '" + item.name + "' has " +
                                  std::to_string(item.column->Size()) + " rows, column '" +
                                  columns_.front().name + "' has " + std::to_string(rows));
        }
    }
    // Stored once all sizes agree, so a throw leaves the old count.
    rows_ = rows;
    return rows_;
}

const ColumnRef& Block::operator[](size_t idx) const {
    if (idx >= columns_.size()) {
        throw std::out_of_range("Block: column index " + std::to_string(idx) + " out of range (" +
                                std::to_string(columns_.size()) + " columns)");
    }
    // A reference into columns_: a later AppendColumn or Clear can invalidate it.
    return columns_[idx].column;
}

const std::string& Block::GetColumnName(size_t idx) const {
    if (idx >= columns_.size()) {
        throw std::out_of_range("Block: column index " + std::to_string(idx) + " out of range (" +
                                std::to_string(columns_.size()) + " columns)");
    }
    return columns_[idx].name;
}

ColumnRef Block::GetColumn(const std::string& name) const {
    for (const auto& item : columns_) {
        // AppendColumn accepts duplicate names; the earliest one wins here.
        if (item.name == name) return item.column;
    }
    return nullptr;
}

void Block::Clear() {
    columns_.clear();
    rows_ = 0;
    info_ = BlockInfo{};
}

}  // namespace clickhouse
