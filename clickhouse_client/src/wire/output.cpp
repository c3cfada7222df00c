// Buffered writer of primitive wire encodings (see output.h).
#include "wire/output.h"

#include <algorithm>

namespace clickhouse::wire {

// Packs encoded values into one fixed buffer and passes them to the sink in the order written.
// used_ counts the bytes still waiting, and callers of Advance must stay within what Room granted.
WireOutput::WireOutput(ByteSink* sink, size_t buffer_size)
    : sink_(sink), buffer_(std::max<size_t>(buffer_size, 64)) {}

void WireOutput::FlushBuffer() {
    if (used_ == 0) return;
    size_t n = used_;
    used_ = 0;  // a failed send leaves nothing half-buffered behind
    sink_->WriteAll(buffer_.data(), n);
}

void WireOutput::WriteRaw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (n <= buffer_.size() - used_) {
        if (n > 0) std::memcpy(buffer_.data() + used_, p, n);
        used_ += n;
        return;
    }
    // Waiting bytes must leave first, or a payload sent directly would overtake them.
    FlushBuffer();
    if (n >= buffer_.size() / 2) {
        sink_->WriteAll(p, n);
        return;
    }
    std::memcpy(buffer_.data(), p, n);
    used_ = n;
}

void WireOutput::WriteVarUInt(uint64_t v) {
    uint8_t tmp[10];
    size_t n = 0;
    do {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        // The high bit announces another byte: 300 becomes 0xac 0x02.
        if (v != 0) byte |= 0x80;
        tmp[n++] = byte;
    } while (v != 0);
    WriteRaw(tmp, n);
}

}  // namespace clickhouse::wire
