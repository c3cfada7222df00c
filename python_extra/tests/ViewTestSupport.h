// Helpers of the view tests: expected columns, the shape of a table, and its
// cells read back as the view stored them.
#pragma once

#include "quanvex/Datetime.h"

#include <arrow/array/array_binary.h>
#include <arrow/array/array_primitive.h>
#include <arrow/table.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qvx::testing {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Column {
    std::string name;
    std::shared_ptr<arrow::DataType> type;
};

inline std::shared_ptr<arrow::DataType> tsType() { return arrow::timestamp(arrow::TimeUnit::NANO); }

// Names, types, nullability, no metadata and one chunk per column; the
// nulls are the caller's to check.
inline void expectSchema(const arrow::Table& t, const std::vector<Column>& columns, int64_t rows) {
    ASSERT_EQ(t.num_columns(), int(columns.size()));
    EXPECT_EQ(t.num_rows(), rows);
    EXPECT_EQ(t.schema()->metadata(), nullptr);
    for (size_t c = 0; c < columns.size(); ++c) {
        SCOPED_TRACE(columns[c].name);
        const auto& f = t.schema()->field(int(c));
        EXPECT_EQ(f->name(), columns[c].name);
        EXPECT_TRUE(f->type()->Equals(columns[c].type)) << f->type()->ToString();
        EXPECT_TRUE(f->nullable());
        EXPECT_EQ(f->metadata(), nullptr);
        ASSERT_EQ(t.column(int(c))->num_chunks(), 1);
    }
    EXPECT_TRUE(t.ValidateFull().ok());
}

// expectSchema, and no column holds a null.
inline void expectShape(const arrow::Table& t, const std::vector<Column>& columns, int64_t rows) {
    expectSchema(t, columns, rows);
    for (int c = 0; c < t.num_columns(); ++c) {
        EXPECT_EQ(t.column(c)->null_count(), 0) << t.schema()->field(c)->name();
    }
}

inline int64_t stamp(const arrow::Table& t, int col, int64_t row) {
    return std::static_pointer_cast<arrow::TimestampArray>(t.column(col)->chunk(0))->Value(row);
}

inline double real(const arrow::Table& t, int col, int64_t row) {
    return std::static_pointer_cast<arrow::DoubleArray>(t.column(col)->chunk(0))->Value(row);
}

inline int64_t integer(const arrow::Table& t, int col, int64_t row) {
    return std::static_pointer_cast<arrow::Int64Array>(t.column(col)->chunk(0))->Value(row);
}

inline std::string text(const arrow::Table& t, int col, int64_t row) {
    return std::string(
        std::static_pointer_cast<arrow::StringArray>(t.column(col)->chunk(0))->GetView(row));
}

inline bool isNull(const arrow::Table& t, int col, int64_t row) {
    return t.column(col)->chunk(0)->IsNull(row);
}

// Doubles equal bit for bit, so a NaN must stay the same NaN.
inline void expectSameDouble(double got, double want) {
    EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got)) << got << " vs " << want;
}

// The view's value of a date: timestamp() times 1000 in wrapping arithmetic.
inline int64_t ns(const Datetime& d) { return static_cast<int64_t>(d.timestamp() * 1000ULL); }

}  // namespace qvx::testing
