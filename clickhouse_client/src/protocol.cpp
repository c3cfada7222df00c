// Encoding and decoding of native-protocol packets (see protocol.h).
#include "protocol.h"

#include "clickhouse/columns.h"
#include "limits.h"

namespace clickhouse::protocol {

// Turns requests into native-protocol bytes and the server's bytes back into structs, and names
// packet codes for messages. A writer puts the packet code first and then the fields in a fixed
// order; a body reader expects that code to have been read already, as ReadServerPacket does
// before it picks one. Nothing in the stream marks where a field starts, so both ends must go by
// the same revision to know which fields are there. A block to be sent passes CheckBlockForSend
// first, because WriteBlock checks nothing itself. Block counts and exception chains from the
// server are held against limits, and a breach throws ProtocolError.
const char* PacketName(uint64_t type) {
    switch (type) {
        case server_packet::kHello:
            return "Hello";
        case server_packet::kData:
            return "Data";
        case server_packet::kException:
            return "Exception";
        case server_packet::kProgress:
            return "Progress";
        case server_packet::kPong:
            return "Pong";
        case server_packet::kEndOfStream:
            return "EndOfStream";
        case server_packet::kProfileInfo:
            return "ProfileInfo";
        case server_packet::kTotals:
            return "Totals";
        case server_packet::kExtremes:
            return "Extremes";
        case server_packet::kTablesStatusResponse:
            return "TablesStatusResponse";
        case server_packet::kLog:
            return "Log";
        case server_packet::kTableColumns:
            return "TableColumns";
        default:
            return "unknown";
    }
}

// --- client packets -----------------------------------------------------------

void WriteHello(wire::WireOutput& out, const HelloRequest& hello) {
    // No field here depends on a revision: the server's own is learned only from its answer, so
    // the layout must be the same for every server.
    out.WriteVarUInt(client_packet::kHello);
    out.WriteString(hello.client_name);
    out.WriteVarUInt(hello.version_major);
    out.WriteVarUInt(hello.version_minor);
    out.WriteVarUInt(hello.revision);
    out.WriteString(hello.database);
    out.WriteString(hello.user);
    out.WriteString(hello.password);
}

// The parameter `revision` does not hide the namespace of that name: before `::` the language
// looks up only namespaces and types, so `revision::kClientInfo` still finds the constant.
void WriteQuery(wire::WireOutput& out, const QueryRequest& q, uint64_t revision) {
    out.WriteVarUInt(client_packet::kQuery);
    out.WriteString(q.query_id);
    // Each test adds fields that an older server would take for the ones after them. At a
    // negotiated 54058, for example, the client info is written (54032), but neither the string
    // that starts at 54060 nor the patch number that starts at 54401.
    if (revision >= revision::kClientInfo) {
        out.WriteFixed<uint8_t>(1);    // initial query
        out.WriteString("");           // initial user: the server fills in the logged-in user
        out.WriteString("");           // initial query id: the server uses query_id
        out.WriteString("0.0.0.0:0");  // initial address: must parse as host:port
        out.WriteFixed<uint8_t>(1);    // interface: TCP
        out.WriteString(q.os_user);
        out.WriteString(q.client_hostname);
        out.WriteString(q.client_name);
        out.WriteVarUInt(q.version_major);
        out.WriteVarUInt(q.version_minor);
        // The client's own revision goes out here, not the negotiated one that the tests use.
        out.WriteVarUInt(q.client_revision);
        if (revision >= revision::kQuotaKeyInClientInfo) out.WriteString("");
        if (revision >= revision::kVersionPatch) out.WriteVarUInt(q.version_patch);
    }
    out.WriteString("");  // no settings: the empty name ends the list
    out.WriteVarUInt(2);  // stage: Complete
    out.WriteVarUInt(0);  // no compression
    out.WriteString(q.text);
    WriteEmptyData(out);  // no external tables
}

namespace {

// Writes numbered fields that end with field number 0, the form ReadBlock takes apart: field 1 is
// the overflow flag (0), field 2 the bucket number (-1). That makes 8 bytes: 1, 0, 2, four bytes
// of -1, 0.
void WriteBlockInfo(wire::WireOutput& out) {
    out.WriteVarUInt(1);
    out.WriteFixed<uint8_t>(0);
    out.WriteVarUInt(2);
    out.WriteFixed<int32_t>(-1);
    out.WriteVarUInt(0);
}

// Follows the nesting down, since a column of the right size can still hold an inner column of the
// wrong one. The name of the outer column is passed along, so that the message points at something
// the caller knows.
void CheckColumn(const Column& col, size_t rows, const std::string& name) {
    if (col.Size() != rows) {
        throw ValidationError("column '" + name + "' has " + std::to_string(col.Size()) +
                              " rows in a block of " + std::to_string(rows));
    }
    // The values under a Nullable keep a place for each null, so the nested column must have the
    // same number of rows.
    if (auto n = col.As<ColumnNullable>()) {
        CheckColumn(*n->Nested(), rows, name);
    } else if (auto a = col.As<ColumnArray>()) {
        // Offsets are running ends, so the last one is the number of elements in all rows
        // together. Arrays of 2, 0 and 3 elements have the offsets 2, 2, 5, and the nested column
        // must hold 5. With no rows there is no last offset to read, and the nested column must be
        // empty.
        const auto& off = a->GetOffsets();
        CheckColumn(*a->Nested(), off.empty() ? 0 : static_cast<size_t>(off.back()), name);
    }
}

}  // namespace

void CheckBlockForSend(const Block& block) {
    for (size_t i = 0; i < block.GetColumnCount(); ++i) {
        // Must come before the column is dereferenced on the next line; the index is given because
        // it identifies the column even when names repeat.
        if (!block[i]) throw ValidationError("block column " + std::to_string(i) + " is null");
        CheckColumn(*block[i], block.GetRowCount(), block.GetColumnName(i));
    }
}

// Calls through each column pointer without a test, so a null column must have been ruled out
// before. The type goes out as text, from which the reader builds its column.
void WriteBlock(wire::WireOutput& out, const Block& block) {
    WriteBlockInfo(out);
    out.WriteVarUInt(block.GetColumnCount());
    out.WriteVarUInt(block.GetRowCount());
    for (const auto& item : block) {
        out.WriteString(item.name);
        out.WriteString(item.column->Type()->GetName());
        // A block without rows carries names and types only; ReadBlock likewise loads no body when
        // the row count is 0.
        if (block.GetRowCount() > 0) item.column->SaveBody(out);
    }
}

void WriteData(wire::WireOutput& out, const Block& block) {
    out.WriteVarUInt(client_packet::kData);
    out.WriteString("");
    WriteBlock(out, block);
}

// Gives the same layout as WriteData for a block without columns, but needs no Block object.
// WriteQuery ends with it.
void WriteEmptyData(wire::WireOutput& out) {
    out.WriteVarUInt(client_packet::kData);
    out.WriteString("");
    WriteBlockInfo(out);
    out.WriteVarUInt(0);
    out.WriteVarUInt(0);
}

void WritePing(wire::WireOutput& out) { out.WriteVarUInt(client_packet::kPing); }
void WriteCancel(wire::WireOutput& out) { out.WriteVarUInt(client_packet::kCancel); }

// --- server packets -----------------------------------------------------------

ServerInfo ReadServerHelloBody(wire::WireInput& in, uint64_t client_revision) {
    ServerInfo info;
    info.name = in.ReadString(limits::kMaxShortString, "the server name");
    info.version_major = in.ReadVarUInt();
    info.version_minor = in.ReadVarUInt();
    info.revision = in.ReadVarUInt();
    // The server sends only what both sides know, so the lower revision decides. With a client at
    // 54401 and a server at 54380, the time zone and the display name are read, but no patch
    // number, which stays at its default.
    uint64_t r = std::min(client_revision, info.revision);
    if (r >= revision::kServerTimezone) {
        info.timezone = in.ReadString(limits::kMaxShortString, "the server time zone");
    }
    if (r >= revision::kServerDisplayName) {
        info.display_name = in.ReadString(limits::kMaxShortString, "the server display name");
    }
    if (r >= revision::kVersionPatch) info.version_patch = in.ReadVarUInt();
    return info;
}

// Builds the chain in a loop, outermost exception first, with `tail` pointing at the last link.
// The links own each other from `head` on, so if a read throws midway, all that was built is
// freed.
std::unique_ptr<Exception> ReadExceptionBody(wire::WireInput& in) {
    std::unique_ptr<Exception> head;
    Exception* tail = nullptr;
    for (size_t depth = 0;; ++depth) {
        // Tested before the next link is read, so a chain of exactly kMaxExceptionChain links
        // passes and one more throws.
        if (depth >= limits::kMaxExceptionChain) {
            throw ProtocolError("malformed packet: server exception chain longer than " +
                                std::to_string(limits::kMaxExceptionChain));
        }
        auto e = std::make_unique<Exception>();
        e->code = in.ReadFixed<int32_t>();
        e->name = in.ReadString(limits::kMaxShortString, "the exception name");
        e->display_text = in.ReadString(limits::kMaxExceptionText, "the exception text");
        e->stack_trace = in.ReadString(limits::kMaxExceptionText, "the exception stack trace");
        bool has_nested = in.ReadBool();
        // Taken before the move below, which leaves `e` empty.
        Exception* raw = e.get();
        if (!head) {
            head = std::move(e);
        } else {
            tail->nested = std::move(e);
        }
        tail = raw;
        if (!has_nested) break;
    }
    return head;
}

Progress ReadProgressBody(wire::WireInput& in, uint64_t revision) {
    Progress p;
    p.rows = in.ReadVarUInt();
    p.bytes = in.ReadVarUInt();
    // Below this revision the total is not in the stream and keeps its default; reading it anyway
    // would swallow the start of the next packet.
    if (revision >= revision::kTotalRowsInProgress) p.total_rows = in.ReadVarUInt();
    return p;
}

Profile ReadProfileBody(wire::WireInput& in) {
    Profile p;
    p.rows = in.ReadVarUInt();
    p.blocks = in.ReadVarUInt();
    p.bytes = in.ReadVarUInt();
    p.applied_limit = in.ReadBool();
    p.rows_before_limit = in.ReadVarUInt();
    p.calculated_rows_before_limit = in.ReadBool();
    return p;
}

void ReadBlock(wire::WireInput& in, Block* block) {
    // Columns of the previous block that nobody else holds are recycled: their
    // memory is already there, which saves allocations and page faults on
    // large results.
    std::vector<ColumnRef> spare;
    spare.reserve(block->GetColumnCount());
    for (size_t i = 0; i < block->GetColumnCount(); ++i) {
        const ColumnRef& c = (*block)[i];
        // A count of 1 means that the block alone holds the column. The copy makes it 2, and Clear
        // brings it back to 1, so this loop has to run before Clear. A column the caller still
        // shares is left out, or its data would change under the caller.
        spare.push_back(c.use_count() == 1 ? c : nullptr);
    }
    block->Clear();
    BlockInfo info;
    for (int fields = 0;; ++fields) {
        uint64_t field = in.ReadVarUInt();
        if (field == 0) break;
        // The end mark is tested first, so 16 fields followed by 0 pass and a 17th throws. This
        // ends a stream that repeats known fields without end.
        if (fields >= 16) throw ProtocolError("malformed block: too many BlockInfo fields");
        if (field == 1) {
            info.is_overflows = in.ReadBool() ? 1 : 0;
        } else if (field == 2) {
            info.bucket_num = in.ReadFixed<int32_t>();
        } else {
            // A field of unknown number has an unknown length, so it cannot be skipped.
            throw ProtocolError("malformed block: unknown BlockInfo field " +
                                std::to_string(field));
        }
    }
    block->SetInfo(info);

    uint64_t cols = in.ReadVarUInt();
    uint64_t rows = in.ReadVarUInt();
    if (cols > limits::kMaxColumns) {
        throw ProtocolError("malformed block: " + std::to_string(cols) +
                            " columns exceed the limit");
    }
    if (rows > limits::kMaxBlockRows) {
        throw ProtocolError("malformed block: " + std::to_string(rows) + " rows exceed the limit");
    }
    std::string name, type_name;
    for (uint64_t c = 0; c < cols; ++c) {
        in.ReadStringInto(&name, limits::kMaxColumnName, "a column name");
        in.ReadStringInto(&type_name, limits::kMaxTypeName, "a column type");
        ColumnRef col;
        // Reuse goes by position and by the exact type text: when column 2 changes from Int32 to
        // Int64 between blocks, it alone is made anew.
        if (c < spare.size() && spare[c] && spare[c]->Type()->GetName() == type_name) {
            col = std::move(spare[c]);
            col->Clear();
        } else {
            try {
                col = CreateColumnByType(type_name);
            } catch (const ValidationError& e) {
                // The type text came from the server, so a bad one is reported as a fault of the
                // stream and not of the caller's input.
                throw ProtocolError(std::string("malformed block: ") + e.what());
            }
        }
        if (rows > 0) {
            // The row count is only the server's word until the data arrives, so memory set aside
            // ahead is capped; LoadBody is still asked for all rows.
            col->Reserve(std::min<size_t>(rows, limits::kMaxReserve));
            col->LoadBody(in, static_cast<size_t>(rows));
        }
        // Appended only once loaded. If the third column fails, the block is left with the first
        // two.
        block->AppendColumn(name, col);
    }
}

void ReadDataBody(wire::WireInput& in, Block* block) {
    // The name is not used, but it must be read to reach the block behind it.
    std::string table = in.ReadString(limits::kMaxTableName, "a table name");
    (void)table;
    ReadBlock(in, block);
}

// Reads both strings only to move past them, so that the next read starts at a packet type.
void SkipTableColumnsBody(wire::WireInput& in) {
    in.ReadString(limits::kMaxTableName, "a table name");
    in.ReadString(limits::kMaxExceptionText, "a column description");
}

// Fills just the member that belongs to the type; the others keep what an earlier call with the
// same `p` left there, so callers must go by p->type.
bool ReadServerPacket(wire::WireInput& in, uint64_t revision, ServerPacket* p) {
    if (!in.TryReadVarUInt(&p->type)) return false;
    switch (p->type) {
        case server_packet::kHello:
            p->hello = ReadServerHelloBody(in, revision);
            break;
        case server_packet::kData:
        case server_packet::kTotals:
        case server_packet::kExtremes:
        case server_packet::kLog:
            ReadDataBody(in, &p->block);
            break;
        case server_packet::kException:
            p->exception = ReadExceptionBody(in);
            break;
        case server_packet::kProgress:
            p->progress = ReadProgressBody(in, revision);
            break;
        // These packets are the type alone; there is no body to read.
        case server_packet::kPong:
        case server_packet::kEndOfStream:
            break;
        case server_packet::kProfileInfo:
            p->profile = ReadProfileBody(in);
            break;
        case server_packet::kTableColumns:
            SkipTableColumnsBody(in);
            break;
        default:
            // Without a body layout for the type, the start of the next packet cannot be found, so
            // reading cannot go on.
            throw ProtocolError("unknown packet type " + std::to_string(p->type) +
                                " from the server");
    }
    return true;
}

}  // namespace clickhouse::protocol
