// Base class of all columns. A Column holds the values of one result or
// insert column, in memory layouts that match the wire format so that blocks
// decode in bulk. Columns are always held through ColumnRef (shared_ptr).
//
// As<T>() gives the column as a concrete class, or null when it is of another
// class: callers use it to check the types of what a query returned. Columns
// are not thread-safe; a Block and its columns belong to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <typeinfo>

#include "clickhouse/types.h"

namespace clickhouse {

namespace wire {
class WireInput;
class WireOutput;
}  // namespace wire

class Column;
using ColumnRef = std::shared_ptr<Column>;

class Column : public std::enable_shared_from_this<Column> {
public:
    explicit Column(TypeRef type) : type_(std::move(type)) {}
    virtual ~Column() = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;

    // The column as T, or null if it is not a T.
    template <typename T>
    std::shared_ptr<T> As() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    template <typename T>
    std::shared_ptr<const T> As() const {
        return std::dynamic_pointer_cast<const T>(shared_from_this());
    }
    // The column as T; throws ValidationError naming both types if it is not.
    template <typename T>
    std::shared_ptr<T> AsStrict() {
        auto p = As<T>();
        if (!p) ThrowBadCast(typeid(T).name());
        return p;
    }

    TypeRef Type() const { return type_; }

    virtual size_t Size() const = 0;
    virtual void Clear() = 0;
    virtual void Reserve(size_t rows) = 0;
    // Appends one default value (0, "", the epoch, an empty array; Nullable
    // appends NULL).
    virtual void AppendDefault() = 0;
    // Appends all rows of `other`, which must have the same type.
    virtual void Append(const ColumnRef& other) = 0;
    // A new column with rows [begin, begin + len) (clamped to the size).
    virtual ColumnRef Slice(size_t begin, size_t len) const = 0;
    // A new, empty column of the same type.
    virtual ColumnRef CloneEmpty() const = 0;

    // Wire format (used by the client): LoadBody appends `rows` values decoded
    // from `in`; SaveBody writes all values. Both throw on malformed data.
    virtual void LoadBody(wire::WireInput& in, size_t rows) = 0;
    virtual void SaveBody(wire::WireOutput& out) const = 0;

protected:
    // Throws ValidationError unless `other` has this column's type.
    void CheckSameType(const Column& other) const;
    [[noreturn]] void ThrowBadCast(const char* wanted) const;

    TypeRef type_;
};

}  // namespace clickhouse
