// Packets of the native protocol: codes, and encoders and decoders that work
// on WireInput/WireOutput only (no sockets), so they can be tested on bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clickhouse/block.h"
#include "clickhouse/client.h"
#include "clickhouse/exceptions.h"
#include "clickhouse/query.h"
#include "wire/input.h"
#include "wire/output.h"

namespace clickhouse::protocol {

namespace client_packet {
inline constexpr uint64_t kHello = 0;
inline constexpr uint64_t kQuery = 1;
inline constexpr uint64_t kData = 2;
inline constexpr uint64_t kCancel = 3;
inline constexpr uint64_t kPing = 4;
}  // namespace client_packet

namespace server_packet {
inline constexpr uint64_t kHello = 0;
inline constexpr uint64_t kData = 1;
inline constexpr uint64_t kException = 2;
inline constexpr uint64_t kProgress = 3;
inline constexpr uint64_t kPong = 4;
inline constexpr uint64_t kEndOfStream = 5;
inline constexpr uint64_t kProfileInfo = 6;
inline constexpr uint64_t kTotals = 7;
inline constexpr uint64_t kExtremes = 8;
inline constexpr uint64_t kTablesStatusResponse = 9;
inline constexpr uint64_t kLog = 10;
inline constexpr uint64_t kTableColumns = 11;
}  // namespace server_packet

// Revisions at which fields appear.
namespace revision {
inline constexpr uint64_t kTotalRowsInProgress = 51554;
inline constexpr uint64_t kBlockInfo = 51903;
inline constexpr uint64_t kClientInfo = 54032;
inline constexpr uint64_t kServerTimezone = 54058;
inline constexpr uint64_t kQuotaKeyInClientInfo = 54060;
inline constexpr uint64_t kServerDisplayName = 54372;
inline constexpr uint64_t kVersionPatch = 54401;
}  // namespace revision

const char* PacketName(uint64_t server_packet_type);

struct HelloRequest {
    std::string client_name;
    uint64_t version_major = 1;
    uint64_t version_minor = 0;
    uint64_t revision = 54401;
    std::string database;
    std::string user;
    std::string password;
};

struct QueryRequest {
    std::string query_id;
    std::string text;
    std::string client_name;
    std::string os_user;
    std::string client_hostname;
    uint64_t version_major = 1;
    uint64_t version_minor = 0;
    uint64_t version_patch = 0;
    uint64_t client_revision = 54401;
};

void WriteHello(wire::WireOutput& out, const HelloRequest& hello);
// The Query packet followed by the empty Data packet that ends the list of
// external tables. `revision` is the negotiated one.
void WriteQuery(wire::WireOutput& out, const QueryRequest& query, uint64_t revision);
// A Data packet (table name "") carrying `block`; the block must have passed
// CheckBlockForSend.
void WriteData(wire::WireOutput& out, const Block& block);
// The Data packet with 0 columns and 0 rows.
void WriteEmptyData(wire::WireOutput& out);
void WritePing(wire::WireOutput& out);
void WriteCancel(wire::WireOutput& out);

// Throws ValidationError if the block cannot be encoded (columns of unequal
// size, a Nullable whose null map does not match its values, ...).
void CheckBlockForSend(const Block& block);
void WriteBlock(wire::WireOutput& out, const Block& block);

// Bodies of server packets (the packet type already read).
// `revision` = min(client revision, server revision).
ServerInfo ReadServerHelloBody(wire::WireInput& in, uint64_t client_revision);
std::unique_ptr<Exception> ReadExceptionBody(wire::WireInput& in);
Progress ReadProgressBody(wire::WireInput& in, uint64_t revision);
Profile ReadProfileBody(wire::WireInput& in);
// BlockInfo, columns and their data.
void ReadBlock(wire::WireInput& in, Block* block);
// A Data, Totals, Extremes or Log body: table name, then a block.
void ReadDataBody(wire::WireInput& in, Block* block);
void SkipTableColumnsBody(wire::WireInput& in);

// One whole server packet, for tests and tools. Returns false at a clean end
// of data before the packet type.
struct ServerPacket {
    uint64_t type = 0;
    Block block;
    std::unique_ptr<Exception> exception;
    Progress progress;
    Profile profile;
    ServerInfo hello;
};
bool ReadServerPacket(wire::WireInput& in, uint64_t revision, ServerPacket* packet);

}  // namespace clickhouse::protocol
