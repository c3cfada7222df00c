// Buffered writing of the native protocol's primitive encodings.
//
// WireOutput collects a request in one buffer and hands it to a ByteSink
// (the socket) on Flush or when the buffer fills up; large payloads such as
// the data of a fixed-width column go to the sink directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace clickhouse::wire {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all `len` bytes or throws.
    virtual void WriteAll(const void* data, size_t len) = 0;
};

// A ByteSink that collects everything in a string (tests).
class StringSink final : public ByteSink {
public:
    void WriteAll(const void* data, size_t len) override {
        bytes.append(static_cast<const char*>(data), len);
    }
    std::string bytes;
};

class WireOutput {
public:
    static constexpr size_t kDefaultBufferSize = 256 << 10;

    explicit WireOutput(ByteSink* sink, size_t buffer_size = kDefaultBufferSize);

    void WriteRaw(const void* data, size_t n);
    void WriteVarUInt(uint64_t v);
    void WriteByte(uint8_t b) {
        if (used_ == buffer_.size()) FlushBuffer();
        buffer_[used_++] = b;
    }
    template <typename T>
    void WriteFixed(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        WriteRaw(&v, sizeof(T));
    }
    void WriteString(std::string_view s) {
        WriteVarUInt(s.size());
        WriteRaw(s.data(), s.size());
    }

    // Room for `n` bytes in the buffer (n at most its size), for encoders that
    // write many small values: returns where to write them, after sending what
    // is buffered when it would not fit; Advance(n) then takes them.
    uint8_t* Room(size_t n) {
        if (buffer_.size() - used_ < n) FlushBuffer();
        return buffer_.data() + used_;
    }
    void Advance(size_t n) { used_ += n; }
    size_t BufferSize() const { return buffer_.size(); }

    // Sends everything buffered.
    void Flush() { FlushBuffer(); }
    // Drops what is buffered (after a failed send).
    void Discard() { used_ = 0; }

private:
    void FlushBuffer();

    ByteSink* sink_;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
};

}  // namespace clickhouse::wire
