// Buffered reader of primitive wire encodings (see input.h).
#include "wire/input.h"

#include <algorithm>

#include "clickhouse/exceptions.h"

namespace clickhouse::wire {

namespace {
// Strings longer than this are grown piecewise while their bytes arrive.
constexpr size_t kStringChunk = 1 << 20;
}  // namespace

// pos_ never passes len_, so the subtraction cannot wrap. Once everything has been handed out n is
// 0, which is how a ByteSource reports the end of data.
size_t MemorySource::ReadSome(void* buf, size_t len) {
    size_t n = std::min(len, len_ - pos_);
    // An empty source may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) {
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
    }
    return n;
}

// The buffer is never resized after this, so pos_ and end_ can stay raw pointers into it; equal
// pointers mean that nothing is buffered.
WireInput::WireInput(ByteSource* source, size_t buffer_size)
    : source_(source), buffer_(std::max<size_t>(buffer_size, 64)) {
    pos_ = end_ = buffer_.data();
}

void WireInput::ThrowTruncated(const char* what) {
    throw ProtocolError(std::string("truncated packet: data ended while reading ") + what);
}

// Moves the unread bytes to the front before refilling, so a pointer taken from BufferPos earlier
// is stale afterwards. With a 64-byte buffer, Fill(100) stops at 64 buffered bytes and returns
// false although the source may have more.
bool WireInput::Fill(size_t n) {
    if (Buffered() >= n) return true;
    uint8_t* base = buffer_.data();
    size_t have = Buffered();
    if (pos_ != base) {
        std::memmove(base, pos_, have);
        pos_ = base;
        end_ = base + have;
    }
    size_t target = std::min(n, buffer_.size());
    while (have < target) {
        // Asks for all the free room, not just the missing bytes, to save calls. The room is never
        // zero here, so a result of 0 can only mean the end of data.
        size_t got = source_->ReadSome(base + have, buffer_.size() - have);
        if (got == 0) return false;
        have += got;
        // Updated after each read, so that bytes already received stay readable if the source then
        // ends or throws.
        end_ = base + have;
    }
    return have >= n;
}

void WireInput::ReadRaw(void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    size_t take = std::min(n, Buffered());
    if (take > 0) {
        std::memcpy(out, pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
    if (n == 0) return;
    // The half-buffer limit also guarantees that the Fill below can succeed: a 64-byte buffer
    // sends 33 bytes or more this way, leaving at most 32 for Fill.
    if (n >= kDirectReadThreshold || n > buffer_.size() / 2) {
        // The buffer is empty here; read straight into the destination.
        while (n > 0) {
            size_t got = source_->ReadSome(out, n);
            if (got == 0) ThrowTruncated("raw bytes");
            out += got;
            n -= got;
        }
        return;
    }
    if (!Fill(n)) ThrowTruncated("raw bytes");
    std::memcpy(out, pos_, n);
    pos_ += n;
}

// Passes the data through the buffer piece by piece, so n may be far larger than the buffer.
void WireInput::Skip(size_t n) {
    while (n > 0) {
        if (Buffered() == 0 && !Fill(1)) ThrowTruncated("skipped bytes");
        size_t take = std::min(n, Buffered());
        pos_ += take;
        n -= take;
    }
}

uint8_t WireInput::ReadByte() {
    if (pos_ == end_ && !Fill(1)) ThrowTruncated("a byte");
    return *pos_++;
}

bool WireInput::ReadBool() {
    uint8_t b = ReadByte();
    if (b > 1)
        throw ProtocolError("malformed packet: flag byte " + std::to_string(b) +
                            " is neither 0 nor 1");
    return b == 1;
}

// Takes one byte at a time because a refill may be needed between any two. Only an end before the
// first byte is reported through eof_at_start; later it is a truncated value.
uint64_t WireInput::ReadVarUIntSlow(bool* eof_at_start) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ == end_ && !Fill(1)) {
            if (i == 0 && eof_at_start) {
                *eof_at_start = true;
                return 0;
            }
            ThrowTruncated("a UVarInt");
        }
        uint8_t byte = *pos_++;
        // Nine bytes carry 63 bits, so the tenth may add only bit 63; a larger value would lose
        // bits in the shift.
        if (i == 9 && byte > 1) throw ProtocolError("malformed packet: UVarInt overflows 64 bits");
        // Low groups come first: 0xac 0x02 gives 44 + (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    throw ProtocolError("malformed packet: UVarInt longer than 10 bytes");
}

uint64_t WireInput::ReadVarUInt() {
    if (Buffered() >= 10) {
        // Fast path: no refill can be needed.
        uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            uint8_t byte = pos_[i];
            if (i == 9 && byte > 1)
                throw ProtocolError("malformed packet: UVarInt overflows 64 bits");
            value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0) {
                // pos_ moves only once the value is complete, by the bytes it used and not by the
                // ten examined.
                pos_ += i + 1;
                return value;
            }
        }
        throw ProtocolError("malformed packet: UVarInt longer than 10 bytes");
    }
    return ReadVarUIntSlow(nullptr);
}

bool WireInput::TryReadVarUInt(uint64_t* value) {
    bool eof = false;
    if (Buffered() >= 10) {
        *value = ReadVarUInt();
        return true;
    }
    *value = ReadVarUIntSlow(&eof);
    return !eof;
}

size_t WireInput::AppendStringTo(std::string* out, size_t max_len, const char* what) {
    uint64_t len = ReadVarUInt();
    if (len > max_len) {
        throw ProtocolError(std::string("malformed packet: ") + what + " of " +
                            std::to_string(len) + " bytes exceeds the limit of " +
                            std::to_string(max_len));
    }
    // Cannot lose bits, since len was just found to be no larger than a size_t.
    size_t n = static_cast<size_t>(len);
    if (Buffered() >= n) {
        out->append(reinterpret_cast<const char*>(pos_), n);
        pos_ += n;
        return n;
    }
    // Grow piecewise, so that a length without the bytes behind it allocates
    // no more than what actually arrives.
    size_t left = n;
    while (left > 0) {
        size_t chunk = std::min(left, kStringChunk);
        size_t old = out->size();
        out->resize(old + chunk);
        // ReadRaw only knows of "raw bytes"; rethrowing names the field. The output then still
        // holds the partly filled chunk, so callers must not use it after an exception.
        try {
            ReadRaw(out->data() + old, chunk);
        } catch (const ProtocolError&) {
            ThrowTruncated(what);
        }
        left -= chunk;
    }
    return n;
}

void WireInput::ReadStringInto(std::string* out, size_t max_len, const char* what) {
    out->clear();
    AppendStringTo(out, max_len, what);
}

std::string WireInput::ReadString(size_t max_len, const char* what) {
    std::string s;
    AppendStringTo(&s, max_len, what);
    return s;
}

}  // namespace clickhouse::wire
