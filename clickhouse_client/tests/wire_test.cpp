// The wire format without a server: primitive encodings, the exact bytes of
// the handshake and of a query, decoding of a recorded reply, and malformed or
// truncated input, which must end in an exception, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "clickhouse/columns.h"
#include "protocol.h"
#include "wire/input.h"
#include "wire/output.h"
#include "wire_samples.h"

namespace clickhouse::test {
namespace {

// Runs the client's encoder and decoder on bytes held in memory, through StringSink and
// MemorySource, so no socket is opened. Encode collects what a writer produces, and Hex turns it
// into text that a failed comparison can show; Bytes goes the other way for input written as hex.
// The tests climb from single integers and strings to whole packets, then to a block of many
// column types that is encoded, decoded and encoded again. That block and the recorded reply are
// also cut short and altered to feed the tests of bad input. Some tests address the block's
// columns by index, so their order matters.
std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char shifted right would index before the start of the
    // digit table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

template <typename F>
std::string Encode(F&& write) {
    wire::StringSink sink;
    wire::WireOutput out(&sink, 64);  // tiny buffer: exercises the flush paths
    write(out);
    // Without this flush the last bytes, still in the 64-byte buffer, would be missing from
    // sink.bytes.
    out.Flush();
    return sink.bytes;
}

// --- primitives -------------------------------------------------------------------

struct VarIntCase {
    uint64_t value;
    const char* hex;
};

// Seven bits go into each byte, lowest first, and the high bit says that more follow. For 300 the
// low seven bits are 0x2c, written as ac, and 300 >> 7 leaves 02. The pair 127 and 128 sits on the
// step from one byte to two, and UINT64_MAX needs ten bytes, the last holding its one remaining
// bit.
const VarIntCase kVarInts[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "80 01"},
    {300, "ac 02"},
    {54401, "81 a9 03"},
    {54412, "8c a9 03"},
    {65536, "80 80 04"},
    {UINT32_MAX, "ff ff ff ff 0f"},
    {UINT64_MAX, "ff ff ff ff ff ff ff ff ff 01"},
};

TEST(WireTest, VarUIntEncodesAndDecodes) {
    for (const auto& c : kVarInts) {
        std::string bytes = Encode([&](wire::WireOutput& o) { o.WriteVarUInt(c.value); });
        EXPECT_EQ(Hex(bytes), c.hex) << c.value;
        wire::MemorySource src(bytes.data(), bytes.size());
        // Here the input ends with the number's last byte, so the reader must stop there and not
        // ask for more.
        wire::WireInput in(&src, 64);
        EXPECT_EQ(in.ReadVarUInt(), c.value);
        // With trailing bytes the fast path decodes it.
        std::string padded = bytes + std::string(12, '\x55');
        wire::MemorySource src2(padded.data(), padded.size());
        wire::WireInput in2(&src2, 64);
        EXPECT_EQ(in2.ReadVarUInt(), c.value);
        // The next byte being the first of the padding shows that the number took its own bytes
        // and no others.
        EXPECT_EQ(in2.ReadByte(), 0x55);
    }
}

struct BadVarIntCase {
    const char* label;
    const char* hex;
};

// Nine bytes carry 63 bits, which leaves the tenth a single bit of a uint64_t: 01 is its largest
// value, and 02 would be bit 64. An eleventh byte can hold nothing that fits.
const BadVarIntCase kBadVarInts[] = {
    {"eleven_bytes", "80 80 80 80 80 80 80 80 80 80 01"},
    {"overflow_in_tenth_byte", "ff ff ff ff ff ff ff ff ff 02"},
    {"truncated", "80 80"},
    {"empty", ""},
};

TEST(WireTest, MalformedVarUIntIsProtocolError) {
    for (const auto& c : kBadVarInts) {
        for (size_t pad : {0, 16}) {
            std::string bytes = Bytes(c.hex);
            // The two short inputs stay unpadded, because zeros would complete them: 80 80
            // followed by 00 is a valid encoding of 0.
            if (pad && std::string(c.label) != "truncated" && std::string(c.label) != "empty") {
                bytes += std::string(pad, '\0');
            }
            wire::MemorySource src(bytes.data(), bytes.size());
            wire::WireInput in(&src, 64);
            EXPECT_THROW(in.ReadVarUInt(), ProtocolError) << c.label;
        }
    }
}

TEST(WireTest, StringLengthsAreBounded) {
    // A 1 GiB length announced by 5 bytes, with nothing behind it.
    std::string bytes = Bytes("80 80 80 80 04");
    {
        // The length is 4 << 28, or 1073741824. With a limit of 1000 the announced length alone is
        // reason to refuse it.
        wire::MemorySource src(bytes.data(), bytes.size());
        wire::WireInput in(&src);
        EXPECT_THROW(in.ReadString(1000, "a name"), ProtocolError);
    }
    {
        wire::MemorySource src(bytes.data(), bytes.size());
        wire::WireInput in(&src);
        try {
            // The limit of 2 GiB now admits the length, so the failure has to come from the absent
            // data. EXPECT_THROW would check the type alone, and both failures share it, so the
            // message is examined by hand.
            in.ReadString(size_t{1} << 31, "a value");
            FAIL();
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
        }
    }
}

TEST(WireTest, LargeRawReadsBypassTheBuffer) {
    std::string payload(300000, '\0');
    // As 7 is odd, the pattern takes all 256 byte values before it repeats, so a payload shifted
    // by a few bytes would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string bytes = "\x01" + payload + "\x02";
    wire::MemorySource src(bytes.data(), bytes.size());
    // The payload is more than seventy times the buffer's size. The single bytes around it show
    // that the raw read begins and ends at the right place.
    wire::WireInput in(&src, 4096);
    EXPECT_EQ(in.ReadByte(), 1);
    std::string got(payload.size(), '\0');
    in.ReadRaw(got.data(), got.size());
    EXPECT_EQ(got, payload);
    EXPECT_EQ(in.ReadByte(), 2);
    uint64_t v;
    EXPECT_FALSE(in.TryReadVarUInt(&v));  // clean end
}

// --- recorded handshake and query -------------------------------------------------

TEST(WireTest, ClientHelloMatchesTheRecordedBytes) {
    protocol::HelloRequest h;
    h.client_name = "demo-client";
    h.database = "default";
    h.user = "default";
    std::string bytes = Encode([&](wire::WireOutput& o) { protocol::WriteHello(o, h); });
    // In order: packet type 00, the client name behind its length 0b, version 01 00, revision 81
    // a9 03 (54401), then database and user. The final 00 is the password, left empty.
    EXPECT_EQ(Hex(bytes),
              "00 0b 64 65 6d 6f 2d 63 6c 69 65 6e 74 01 00 81 a9 03 07 64 65 66 61 75 6c 74 07 64 "
              "65 66 61 75 6c 74 00");
}

TEST(WireTest, QueryPacketMatchesTheRecordedBytes) {
    protocol::QueryRequest q;
    q.text = "SELECT 1";
    q.client_name = "demo-client";
    std::string bytes = Encode([&](wire::WireOutput& o) { protocol::WriteQuery(o, q, 54401); });
    // The size is checked apart from the content, so that a missing or extra field shows up as a
    // plain number.
    EXPECT_EQ(bytes.size(), 61u);
    // The query text is followed at once by an empty Data packet, the last twelve bytes: type 02,
    // an empty table name, the block info with bucket number -1, then zero columns and zero rows.
    EXPECT_EQ(
        Hex(bytes),
        "01 00 01 00 00 09 30 2e 30 2e 30 2e 30 3a 30 01 00 00 0b 64 65 6d 6f 2d 63 6c 69 65 6e "
        "74 01 00 81 a9 03 00 00 00 02 00 08 53 45 4c 45 43 54 20 31 02 00 01 00 02 ff ff ff ff "
        "00 00 00");
}

TEST(WireTest, ServerHelloDecodes) {
    std::string bytes = Bytes(
        "0a 43 6c 69 63 6b 48 6f 75 73 65 12 10 8c a9 03 07 45 74 63 2f 55 54 43 02 76 6d 01");
    wire::MemorySource src(bytes.data(), bytes.size());
    wire::WireInput in(&src);
    // The bytes begin after the packet type, since this function reads the body alone. The version
    // is split on the wire: 12 and 10 (18 and 16) come before the revision, while the patch number
    // 01 is the very last byte.
    ServerInfo info = protocol::ReadServerHelloBody(in, 54401);
    EXPECT_EQ(info.name, "ClickHouse");
    EXPECT_EQ(info.version_major, 18u);
    EXPECT_EQ(info.version_minor, 16u);
    EXPECT_EQ(info.version_patch, 1u);
    EXPECT_EQ(info.revision, 54412u);
    EXPECT_EQ(info.timezone, "Etc/UTC");
    EXPECT_EQ(info.display_name, "vm");
}

TEST(WireTest, OlderServerHelloHasFewerFields) {
    // A server at revision 54371 sends the time zone only.
    std::string bytes = Bytes("0a 43 6c 69 63 6b 48 6f 75 73 65 01 01 e3 a8 03 03 55 54 43");
    wire::MemorySource src(bytes.data(), bytes.size());
    wire::WireInput in(&src);
    ServerInfo info = protocol::ReadServerHelloBody(in, 54401);
    EXPECT_EQ(info.revision, 54371u);
    EXPECT_EQ(info.timezone, "UTC");
    EXPECT_EQ(info.display_name, "");
    uint64_t v;
    // Nothing is left over, and nothing was read beyond the time zone: a reader that expected a
    // display name or a patch number here would have hit the end of the input.
    EXPECT_FALSE(in.TryReadVarUInt(&v));
}

// The reply of "SELECT 1" as 18.16 sent it.
TEST(WireTest, RecordedSelectReplyDecodes) {
    std::string bytes = Bytes(kSelectOneReply);
    wire::MemorySource src(bytes.data(), bytes.size());
    wire::WireInput in(&src);
    std::vector<std::string> seen;
    protocol::ServerPacket p;
    // The loop ends when the input runs out at a packet boundary. One ServerPacket is reused
    // throughout, so the fields looked at below are those that belong to the type just read.
    while (protocol::ReadServerPacket(in, 54401, &p)) {
        std::string s = protocol::PacketName(p.type);
        if (p.type == protocol::server_packet::kData) {
            s += " " + std::to_string(p.block.GetColumnCount()) + "x" +
                 std::to_string(p.block.GetRowCount());
            // The first block describes the column and has no rows, and the end marker has
            // neither, so this singles out the block that carries the value.
            if (p.block.GetRowCount() == 1) {
                EXPECT_EQ(p.block.GetColumnName(0), "1");
                EXPECT_EQ(p.block[0]->As<ColumnUInt8>()->At(0), 1);
                // The four ff bytes of the block info are a signed 32-bit -1.
                EXPECT_EQ(p.block.Info().bucket_num, -1);
            }
        }
        if (p.type == protocol::server_packet::kProfileInfo) {
            EXPECT_EQ(p.profile.bytes, 9u);
            EXPECT_TRUE(p.profile.calculated_rows_before_limit);
        }
        if (p.type == protocol::server_packet::kProgress) {
            EXPECT_EQ(p.progress.rows, 1u);
        }
        seen.push_back(s);
    }
    // Comparing the whole list checks the order and the number of packets as well as their shapes.
    EXPECT_EQ(seen, (std::vector<std::string>{"Data 1x0", "Data 1x1", "ProfileInfo", "Progress",
                                              "Data 0x0", "EndOfStream"}));
}

TEST(WireTest, ExceptionChainDecodes) {
    std::string bytes = Encode([](wire::WireOutput& o) {
        // Each link is a code, a name, a message, a stack trace and a flag byte. The flag 1
        // announces another link of the same layout, and 0 ends the chain.
        o.WriteFixed<int32_t>(60);
        o.WriteString("DB::Exception");
        o.WriteString("DB::Exception: Table db.nope doesn't exist.");
        o.WriteString("stack 1");
        o.WriteByte(1);
        o.WriteFixed<int32_t>(1000);
        o.WriteString("DB::NetException");
        o.WriteString("cause");
        o.WriteString("stack 2");
        o.WriteByte(0);
    });
    wire::MemorySource src(bytes.data(), bytes.size());
    wire::WireInput in(&src);
    ServerException e(protocol::ReadExceptionBody(in));
    EXPECT_EQ(e.GetCode(), 60);
    EXPECT_STREQ(e.what(), "DB::Exception: Table db.nope doesn't exist.");
    EXPECT_EQ(e.GetStackTrace(), "stack 1");
    // This has to be an ASSERT, since the lines after it dereference the nested exception.
    ASSERT_TRUE(e.GetException().nested);
    EXPECT_EQ(e.GetException().nested->code, 1000);
    EXPECT_EQ(e.GetException().nested->name, "DB::NetException");
    EXPECT_FALSE(e.GetException().nested->nested);
}

// --- blocks of every type ---------------------------------------------------------

Block EveryTypeBlock() {
    // Every column must have three rows, and positions count: the round-trip test reads "fs" at
    // 11, "n" at 14 and "a" at 15. A column inserted before those shifts the indexes there.
    Block b;
    b.AppendColumn("u8", std::make_shared<ColumnUInt8>(std::vector<uint8_t>{1, 2, 3}));
    b.AppendColumn("u16", std::make_shared<ColumnUInt16>(std::vector<uint16_t>{1, 2, 65535}));
    b.AppendColumn("u32", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1, 2, 3}));
    b.AppendColumn("u64", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1, 2, UINT64_MAX}));
    b.AppendColumn("i8", std::make_shared<ColumnInt8>(std::vector<int8_t>{-1, 0, 1}));
    b.AppendColumn("i16", std::make_shared<ColumnInt16>(std::vector<int16_t>{-1, 0, 1}));
    b.AppendColumn("i32", std::make_shared<ColumnInt32>(std::vector<int32_t>{-1, 0, 1}));
    b.AppendColumn("i64", std::make_shared<ColumnInt64>(std::vector<int64_t>{-1, 0, INT64_MIN}));
    b.AppendColumn("f32", std::make_shared<ColumnFloat32>(std::vector<float>{0.5f, 1, 2}));
    b.AppendColumn("f64", std::make_shared<ColumnFloat64>(std::vector<double>{0.25, 1, 2}));
    // The length 300 takes two bytes (ac 02), and the value is larger than the small buffers used
    // for writing and reading, so it crosses their boundaries.
    b.AppendColumn("s", std::make_shared<ColumnString>(
                            std::vector<std::string>{"", "ab", std::string(300, 'x')}));
    auto fs = std::make_shared<ColumnFixedString>(4);
    // Values shorter than the width are filled with zero bytes, so "a" is stored as 61 00 00 00
    // and the empty string as four zeros.
    fs->Append("a");
    fs->Append("abcd");
    fs->Append("");
    b.AppendColumn("fs", fs);
    auto d = std::make_shared<ColumnDate>();
    // The days are the lowest, an ordinary one and the highest that 16 bits hold; 19724 days after
    // 1970-01-01 is 2024-01-02.
    d->AppendRaw(0);
    d->AppendRaw(19724);
    d->AppendRaw(65535);
    b.AppendColumn("d", d);
    auto dt = std::make_shared<ColumnDateTime>("Asia/Shanghai");
    dt->Append(std::time_t{0});
    // This is midnight UTC of the same day: 19724 * 86400.
    dt->Append(std::time_t{1704153600});
    dt->AppendRaw(UINT32_MAX);
    b.AppendColumn("dt", dt);
    // The second argument is the null map, where 1 marks a NULL. Row 1 is NULL, and the 0 below it
    // in the nested column only keeps the rows aligned.
    auto n = std::make_shared<ColumnNullable>(
        std::make_shared<ColumnFloat64>(std::vector<double>{1, 0, 3}),
        std::make_shared<ColumnUInt8>(std::vector<uint8_t>{0, 1, 0}));
    b.AppendColumn("n", n);
    // The rows are ["x","y"], [] and ["z"], so the array ends at offsets 2, 2 and 3 of one shared
    // element column. The repeated 2 is the empty row.
    auto a = std::make_shared<ColumnArray>(std::make_shared<ColumnString>());
    a->AppendAsColumn(std::make_shared<ColumnString>(std::vector<std::string>{"x", "y"}));
    a->AppendDefault();
    a->AppendAsColumn(std::make_shared<ColumnString>(std::vector<std::string>{"z"}));
    b.AppendColumn("a", a);
    // Nothing has no values of its own, so all three flags say NULL.
    b.AppendColumn("nothing", std::make_shared<ColumnNullable>(
                                  std::make_shared<ColumnNothing>(3),
                                  std::make_shared<ColumnUInt8>(std::vector<uint8_t>{1, 1, 1})));
    return b;
}

std::string EncodeData(const Block& b) {
    // As the server sends it: Data packet type 1, then the same body.
    return Encode([&](wire::WireOutput& o) {
        o.WriteVarUInt(protocol::server_packet::kData);
        // The empty string is the table name that stands between the packet type and the block,
        // the 00 after the first 01 in the recorded reply.
        o.WriteString("");
        protocol::WriteBlock(o, b);
    });
}

TEST(WireTest, BlockOfEveryTypeSurvivesEncodeAndDecode) {
    Block sent = EveryTypeBlock();
    protocol::CheckBlockForSend(sent);
    std::string bytes = EncodeData(sent);
    wire::MemorySource src(bytes.data(), bytes.size());
    // With 128 bytes of buffer the 300-byte string cannot fit at once, so the decoder has to
    // refill in the middle of a value.
    wire::WireInput in(&src, 128);
    protocol::ServerPacket p;
    ASSERT_TRUE(protocol::ReadServerPacket(in, 54401, &p));
    const Block& got = p.block;
    // The loop below indexes both blocks by the sent column count, so a mismatch has to stop the
    // test here.
    ASSERT_EQ(got.GetColumnCount(), sent.GetColumnCount());
    ASSERT_EQ(got.GetRowCount(), 3u);
    for (size_t c = 0; c < sent.GetColumnCount(); ++c) {
        EXPECT_EQ(got.GetColumnName(c), sent.GetColumnName(c));
        EXPECT_EQ(got[c]->Type()->GetName(), sent[c]->Type()->GetName());
        // Encoding the decoded column again gives the same bytes.
        auto enc = [](const Column& col) {
            return Encode([&](wire::WireOutput& o) { col.SaveBody(o); });
        };
        EXPECT_EQ(Hex(enc(*got[c])), Hex(enc(*sent[c]))) << got.GetColumnName(c);
    }
    // The length 4 is passed because a string built from the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(std::string(got[11]->As<ColumnFixedString>()->At(0)), std::string("a\0\0\0", 4));
    EXPECT_TRUE(got[14]->As<ColumnNullable>()->IsNull(1));
    EXPECT_EQ(got[15]->As<ColumnArray>()->GetSize(1), 0u);
}

// A column of one value repeated is encoded by copying that value's bytes:
// the bytes are those of the same rows appended one by one, across many
// buffer flushes, also after the column is cleared and refilled and when
// other rows join the repeated ones.
TEST(WireTest, RepeatedValuesEncodeAsRowByRow) {
    struct Case {
        std::vector<std::pair<std::string, size_t>> runs;  // value, rows
    };
    // A thousand rows of "SH" take 3000 bytes, three a row, and so fill the 64-byte buffer many
    // times. The 20-character value fills the fixed column's whole width. Two runs of "SH"
    // continue the same value, "SH" then "SZ" breaks the repetition, and a run of 0 rows must
    // leave no trace before the "SZ" rows.
    const Case cases[] = {
        {{{"SH", 1}}},
        {{{"SH", 1000}}},
        {{{"600000", 777}}},
        {{{"", 50}}},
        {{{std::string(20, 'x'), 301}}},
        {{{"SH", 10}, {"SH", 5}}},
        {{{"SH", 10}, {"SZ", 5}}},
        {{{"SH", 0}, {"SZ", 3}}},
    };
    auto enc = [](const Column& col) {
        return Encode([&](wire::WireOutput& o) { col.SaveBody(o); });
    };
    for (const Case& c : cases) {
        ColumnString oneByOne, repeated;
        ColumnFixedString fixedOneByOne(20), fixedRepeated(20);
        // The cleared rows must not show in what follows: neither "stale" nor its count of 3 may
        // reach the encoded bytes.
        repeated.AppendRepeated("stale", 3);
        repeated.Clear();
        for (const auto& [value, rows] : c.runs) {
            for (size_t i = 0; i < rows; ++i) {
                oneByOne.Append(value);
                fixedOneByOne.Append(value);
            }
            repeated.AppendRepeated(value, rows);
            fixedRepeated.AppendRepeated(value, rows);
        }
        const std::string label = c.runs[0].first + " x " + std::to_string(c.runs[0].second);
        // The loop over rows reads both columns up to the size of one, so unequal sizes end the
        // test first.
        ASSERT_EQ(repeated.Size(), oneByOne.Size()) << label;
        EXPECT_EQ(Hex(enc(repeated)), Hex(enc(oneByOne))) << label;
        EXPECT_EQ(fixedRepeated.Size(), fixedOneByOne.Size()) << label;
        EXPECT_EQ(Hex(enc(fixedRepeated)), Hex(enc(fixedOneByOne))) << label;
        for (size_t i = 0; i < oneByOne.Size(); ++i) {
            ASSERT_EQ(repeated.At(i), oneByOne.At(i)) << label << " row " << i;
        }
        // A row appended afterwards is encoded with the others.
        repeated.Append("Z");
        oneByOne.Append("Z");
        EXPECT_EQ(Hex(enc(repeated)), Hex(enc(oneByOne))) << label;
    }
    ColumnFixedString narrow(2);
    // "ABC" does not fit a width of 2. The refusal has to come before anything is stored, so the
    // size stays 0 and not some part of the 4 rows.
    EXPECT_THROW(narrow.AppendRepeated("ABC", 4), ValidationError);
    EXPECT_EQ(narrow.Size(), 0u);
}

// Every prefix of a valid stream: an exception or a clean end, never a crash.
void ExpectEveryPrefixFailsCleanly(const std::string& bytes) {
    // Lengths run from 0, an empty stream, to one byte short of the whole. Only ProtocolError is
    // caught, so an exception of another type escapes and fails the test.
    for (size_t len = 0; len < bytes.size(); ++len) {
        wire::MemorySource src(bytes.data(), len);
        wire::WireInput in(&src, 64);
        protocol::ServerPacket p;
        try {
            while (protocol::ReadServerPacket(in, 54401, &p)) {}
            // A clean end is only possible at a packet boundary.
        } catch (const ProtocolError&) {}
    }
}

TEST(WireTest, TruncatedStreamsAreProtocolErrors) {
    ExpectEveryPrefixFailsCleanly(Bytes(kSelectOneReply));
    ExpectEveryPrefixFailsCleanly(EncodeData(EveryTypeBlock()));

    // Cut inside a packet: always a ProtocolError naming the truncation.
    std::string bytes = EncodeData(EveryTypeBlock());
    // The stream is a single packet, so each of these lengths ends inside it; length 1 holds just
    // the packet type. Length 0 is left out because it is a clean end, not a truncation.
    for (size_t len : {size_t{1}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
        wire::MemorySource src(bytes.data(), len);
        wire::WireInput in(&src, 64);
        protocol::ServerPacket p;
        try {
            protocol::ReadServerPacket(in, 54401, &p);
            FAIL() << "prefix " << len << " decoded";
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
        }
    }
}

// --- malformed packets --------------------------------------------------------------

struct MalformedCase {
    const char* label;
    // A std::string keeps the zero bytes that many of these packets contain, where a C string
    // would end at the first.
    std::string bytes;
    bool unimplemented;  // UnimplementedError rather than ProtocolError
};

std::string DataWithColumn(const std::string& type, const std::string& rows_hex,
                           const std::string& data) {
    // This is a Data packet up to its only column: type 01, an empty table name, block info, a
    // column count of 1, the row count from rows_hex, and the column name "c" (01 63). The type
    // name and the raw column data follow.
    std::string b = Bytes("01 00 01 00 02 ff ff ff ff 00 01") + Bytes(rows_hex) + Bytes("01 63");
    b += static_cast<char>(type.size());
    b += type;
    return b + data;
}

std::string DeepArrayType(int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += "Array(";
    t += "UInt8";
    for (int i = 0; i < depth; ++i) t += ")";
    return t;
}

std::vector<MalformedCase> MalformedCases() {
    // Most cases break a single field. The row count ff ff ff ff ff 01 is 2^36 - 1, and 80 80 80
    // 80 02 asks for 2^29 UInt64 rows with no data behind them. The offsets 2 then 1 would make
    // the second array end before it starts. In the exception cases 3c 00 00 00 is code 60,
    // followed by empty strings up to the bad flag 07, or by an empty name and a message length of
    // 2^28.
    return {
        {"unknown_packet_type", Bytes("63 00 00"), false},
        {"packet_type_too_long", Bytes("ff ff ff ff ff ff ff ff ff ff ff"), false},
        {"unknown_block_info_field", Bytes("01 00 03 00 00 00"), false},
        {"block_info_flag_not_bool", Bytes("01 00 01 07 00 00 00"), false},
        {"too_many_columns", Bytes("01 00 00 ff ff ff ff 0f 00"), false},
        {"too_many_rows", Bytes("01 00 00 01 ff ff ff ff ff 01"), false},
        {"huge_rows_no_data", DataWithColumn("UInt64", "80 80 80 80 02", ""), false},
        {"column_name_too_long", Bytes("01 00 00 01 01 ff ff ff ff 0f"), false},
        {"unknown_type", DataWithColumn("Decimal(10, 2)", "01", "\x01"), true},
        {"low_cardinality_type", DataWithColumn("LowCardinality(String)", "01", "\x01"), true},
        {"malformed_type", DataWithColumn("Nullable(", "01", "\x01"), false},
        {"fixed_string_zero", DataWithColumn("FixedString(0)", "01", ""), false},
        {"fixed_string_huge", DataWithColumn("FixedString(99999999999)", "01", ""), false},
        {"nested_too_deep", DataWithColumn(DeepArrayType(40), "01", ""), false},
        {"null_map_not_bool", DataWithColumn("Nullable(UInt8)", "01", Bytes("02 05")), false},
        {"array_offsets_decrease",
         DataWithColumn("Array(UInt8)", "02",
                        Bytes("02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 02")),
         false},
        {"array_offsets_huge",
         DataWithColumn("Array(UInt8)", "01", Bytes("ff ff ff ff ff ff ff 7f")), false},
        {"string_value_too_long", DataWithColumn("String", "01", Bytes("80 80 80 80 08")), false},
        {"exception_nested_flag_not_bool", Bytes("02 3c 00 00 00 00 00 00 07"), false},
        {"exception_text_too_long", Bytes("02 3c 00 00 00 00 80 80 80 80 01"), false},
        {"profile_flag_not_bool", Bytes("06 01 01 09 05 00 01"), false},
    };
}

TEST(WireTest, MalformedPacketsAreRefused) {
    for (const auto& c : MalformedCases()) {
        // Each packet is decoded through a very small buffer and through the default one, since
        // the error must not depend on where a refill falls.
        for (size_t buf : {size_t{64}, wire::WireInput::kDefaultBufferSize}) {
            wire::MemorySource src(c.bytes.data(), c.bytes.size());
            wire::WireInput in(&src, buf);
            protocol::ServerPacket p;
            if (c.unimplemented) {
                EXPECT_THROW(protocol::ReadServerPacket(in, 54401, &p), UnimplementedError)
                    << c.label;
            } else {
                EXPECT_THROW(protocol::ReadServerPacket(in, 54401, &p), ProtocolError) << c.label;
            }
        }
    }
}

TEST(WireTest, RandomBytesNeverCrash) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::string valid = EncodeData(EveryTypeBlock()) + Bytes(kSelectOneReply);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string bytes = valid;
        // Flip a few bytes of a valid stream, or use pure noise.
        if (iter % 3 == 0) {
            // A third of the inputs are noise of 0 to 199 bytes. Noise mostly fails early, while
            // the altered valid stream gets the decoder deep into columns before it meets a wrong
            // byte.
            bytes.assign(static_cast<size_t>(rng() % 200), '\0');
            for (auto& ch : bytes) ch = static_cast<char>(rng());
        } else {
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        }
        wire::MemorySource src(bytes.data(), bytes.size());
        // Buffer sizes from 64 to 575 bytes move the refill points around from one input to the
        // next.
        wire::WireInput in(&src, 64 + rng() % 512);
        protocol::ServerPacket p;
        try {
            // The cap of 100 packets bounds the work for one input. The catch takes the library's
            // own Error, so anything else, such as a std::bad_alloc from an absurd length, would
            // fail the test.
            for (int n = 0; n < 100 && protocol::ReadServerPacket(in, 54401, &p); ++n) {}
        } catch (const Error&) {
            // ProtocolError, UnimplementedError (or ValidationError): all fine.
        }
    }
}

}  // namespace
}  // namespace clickhouse::test
