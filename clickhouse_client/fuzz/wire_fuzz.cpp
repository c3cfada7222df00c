// Fuzz target of the wire decoder: reads server packets from the input until
// a clean end, a decoding error or 64 packets. The decoder may refuse bytes
// only with the client's own errors (clickhouse::Error: ProtocolError,
// UnimplementedError, ...); anything else that escapes (std::bad_alloc from a
// length taken on trust, std::out_of_range, a crash or a sanitizer report) is
// a finding.
#include "protocol.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace clickhouse;
    // A small buffer, so that every value also crosses buffer refills.
    wire::MemorySource source(data, size);
    wire::WireInput in(&source, 64);
    protocol::ServerPacket packet;
    try {
        for (int n = 0; n < 64 && protocol::ReadServerPacket(in, 54401, &packet); ++n) {}
    } catch (const Error&) {
        // Refused as malformed or not supported: the expected outcome.
    }
    return 0;
}
