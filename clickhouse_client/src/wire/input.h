// Buffered reading of the native protocol's primitive encodings.
//
// WireInput pulls bytes from a ByteSource (a socket, or memory in tests) into
// one large buffer and decodes UVarInts, fixed-width little-endian values and
// length-prefixed strings from it. Every length that comes from the wire is
// checked against a caller-given limit before anything is allocated, and big
// payloads are read in bounded chunks, so a lying length ends in an exception
// (or in the end of the data), never in a huge allocation. Running out of data
// in the middle of a value is a ProtocolError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace clickhouse::wire {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most `len` bytes into `buf`; returns 0 only at the end of data.
    // May throw (std::system_error for socket failures).
    virtual size_t ReadSome(void* buf, size_t len) = 0;
};

// A ByteSource over a fixed byte range (tests, fuzzing).
class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, size_t len)
        : data_(static_cast<const uint8_t*>(data)), len_(len) {}
    size_t ReadSome(void* buf, size_t len) override;

private:
    const uint8_t* data_;
    size_t len_;
    size_t pos_ = 0;
};

class WireInput {
public:
    static constexpr size_t kDefaultBufferSize = 1 << 20;
    // Payloads above this size bypass the buffer and go straight to their
    // destination.
    static constexpr size_t kDirectReadThreshold = 64 << 10;

    explicit WireInput(ByteSource* source, size_t buffer_size = kDefaultBufferSize);
    WireInput(const WireInput&) = delete;
    WireInput& operator=(const WireInput&) = delete;

    // Drops whatever is buffered (a new link starts).
    void Reset() { pos_ = end_ = buffer_.data(); }

    // Packet type at a packet boundary: false when the source ended cleanly
    // before the first byte (the peer closed the link between packets).
    bool TryReadVarUInt(uint64_t* value);

    uint64_t ReadVarUInt();
    uint8_t ReadByte();
    void ReadRaw(void* dst, size_t n);
    void Skip(size_t n);

    template <typename T>
    T ReadFixed() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        if (static_cast<size_t>(end_ - pos_) >= sizeof(T)) {
            std::memcpy(&v, pos_, sizeof(T));
            pos_ += sizeof(T);
        } else {
            ReadRaw(&v, sizeof(T));
        }
        return v;
    }

    bool ReadBool();  // 0 or 1, anything else is a ProtocolError

    // A length-prefixed string of at most `max_len` bytes; `what` names the
    // field in error messages.
    std::string ReadString(size_t max_len, const char* what);
    void ReadStringInto(std::string* out, size_t max_len, const char* what);
    // Appends the string's bytes to `out` (a column's byte store) and returns
    // the number appended.
    size_t AppendStringTo(std::string* out, size_t max_len, const char* what);

    // Fast-path access for bulk decoders: the bytes already buffered.
    const uint8_t* BufferPos() const { return pos_; }
    size_t Buffered() const { return static_cast<size_t>(end_ - pos_); }
    void Advance(size_t n) { pos_ += n; }
    // Tries to have at least `n` bytes buffered; returns false if the source
    // ends first or `n` exceeds the buffer (what was read stays buffered).
    bool Fill(size_t n);

    // Throws the ProtocolError for data that ended in the middle of a value.
    [[noreturn]] static void ThrowTruncated(const char* what);

private:
    uint64_t ReadVarUIntSlow(bool* eof_at_start);

    ByteSource* source_;
    std::vector<uint8_t> buffer_;
    const uint8_t* pos_;
    const uint8_t* end_;
};

}  // namespace clickhouse::wire
