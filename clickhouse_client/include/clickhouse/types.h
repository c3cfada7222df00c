// Column types as the server names them ("UInt32", "Nullable(Float64)",
// "DateTime('Asia/Shanghai')", ...). A Type is immutable and shared; its
// name is the canonical type text that goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace clickhouse {

class Type;
using TypeRef = std::shared_ptr<const Type>;

class Type {
public:
    enum Code {
        Nothing,
        Int8,
        Int16,
        Int32,
        Int64,
        UInt8,
        UInt16,
        UInt32,
        UInt64,
        Float32,
        Float64,
        String,
        FixedString,
        Date,
        DateTime,
        Nullable,
        Array,
    };

    Code GetCode() const { return code_; }
    // Canonical type text, e.g. "Nullable(FixedString(6))".
    const std::string& GetName() const { return name_; }
    // N of FixedString(N), 0 otherwise.
    size_t GetFixedStringSize() const { return fixed_size_; }
    // Time zone of DateTime('tz'); "" for a plain DateTime.
    const std::string& GetTimezone() const { return timezone_; }
    // Element type of Nullable(T) and Array(T), null otherwise.
    const TypeRef& GetItemType() const { return item_; }

    bool IsEqual(const Type& other) const { return name_ == other.name_; }

    static TypeRef CreateNothing();
    template <typename T>
    static TypeRef CreateSimple();
    static TypeRef CreateString();
    static TypeRef CreateFixedString(size_t n);
    static TypeRef CreateDate();
    static TypeRef CreateDateTime(std::string timezone = {});
    static TypeRef CreateNullable(TypeRef item);
    static TypeRef CreateArray(TypeRef item);

    // Parses a type text. Throws ValidationError for malformed text and
    // UnimplementedError for a type family this client does not support.
    static TypeRef Parse(std::string_view text);

    Type(Code code, std::string name, size_t fixed_size, std::string timezone, TypeRef item);

private:
    Code code_;
    std::string name_;
    size_t fixed_size_;
    std::string timezone_;
    TypeRef item_;
};

template <>
TypeRef Type::CreateSimple<int8_t>();
template <>
TypeRef Type::CreateSimple<int16_t>();
template <>
TypeRef Type::CreateSimple<int32_t>();
template <>
TypeRef Type::CreateSimple<int64_t>();
template <>
TypeRef Type::CreateSimple<uint8_t>();
template <>
TypeRef Type::CreateSimple<uint16_t>();
template <>
TypeRef Type::CreateSimple<uint32_t>();
template <>
TypeRef Type::CreateSimple<uint64_t>();
template <>
TypeRef Type::CreateSimple<float>();
template <>
TypeRef Type::CreateSimple<double>();

}  // namespace clickhouse
