// Date and DateTime columns.
//
// Date holds days since 1970-01-01 (UInt16 on the wire); DateTime holds
// seconds since 1970-01-01 00:00:00 UTC (UInt32 on the wire). The time zone of
// DateTime('tz') is part of the type only: it changes how the server displays
// and parses text, never the stored number. Both take and return std::time_t
// (UTC seconds); AppendRaw/RawAt work on the stored number.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "clickhouse/columns/column.h"

namespace clickhouse {

class ColumnDate final : public Column {
public:
    ColumnDate();

    // Seconds since the epoch (UTC), truncated to the day; a value outside
    // 1970-01-01 .. 2149-06-06 throws ValidationError.
    void Append(std::time_t seconds);
    void AppendRaw(uint16_t days) { data_.push_back(days); }
    // Midnight UTC of the day, in seconds; bounds-checked.
    std::time_t At(size_t i) const { return static_cast<std::time_t>(data_.at(i)) * 86400; }
    uint16_t RawAt(size_t i) const { return data_.at(i); }
    const std::vector<uint16_t>& GetData() const { return data_; }

    size_t Size() const override { return data_.size(); }
    void Clear() override { data_.clear(); }
    void Reserve(size_t rows) override { data_.reserve(rows); }
    void AppendDefault() override { data_.push_back(0); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    std::vector<uint16_t> data_;
};

class ColumnDateTime final : public Column {
public:
    ColumnDateTime();
    // DateTime('timezone'); "" gives a plain DateTime.
    explicit ColumnDateTime(std::string timezone);

    // Seconds since the epoch (UTC); outside 0 .. 4294967295 throws
    // ValidationError.
    void Append(std::time_t seconds);
    void AppendRaw(uint32_t seconds) { data_.push_back(seconds); }
    std::time_t At(size_t i) const { return static_cast<std::time_t>(data_.at(i)); }
    uint32_t RawAt(size_t i) const { return data_.at(i); }
    const std::vector<uint32_t>& GetData() const { return data_; }
    // The stored seconds, to fill a column in place (no range check).
    std::vector<uint32_t>& GetWritableData() { return data_; }
    const std::string& Timezone() const { return Type()->GetTimezone(); }

    size_t Size() const override { return data_.size(); }
    void Clear() override { data_.clear(); }
    void Reserve(size_t rows) override { data_.reserve(rows); }
    void AppendDefault() override { data_.push_back(0); }
    // Accepts any DateTime column, whatever its time zone (the numbers are UTC).
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::WireInput& in, size_t rows) override;
    void SaveBody(wire::WireOutput& out) const override;

private:
    explicit ColumnDateTime(TypeRef type);
    std::vector<uint32_t> data_;
};

}  // namespace clickhouse
