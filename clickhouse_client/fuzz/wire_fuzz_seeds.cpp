// wire_fuzz_seeds DIR: writes the starting corpus of wire_fuzz into DIR, one
// file a stream: a recorded reply to "SELECT 1", a data packet with a column
// of every supported type, and nested Nullable and Array columns.
#include "protocol.h"

#include "clickhouse/columns.h"
#include "wire_samples.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace clickhouse;

// Builds the bytes in memory in the order a reader of the stream expects them: the packet kind, a
// string, then the block.
std::string dataPacket(const Block& block) {
    wire::StringSink sink;
    wire::WireOutput out(&sink);
    out.WriteVarUInt(protocol::server_packet::kData);
    // The string field is written even when empty: without it a reader would take the first bytes
    // of the block for the string's length.
    out.WriteString("");
    protocol::WriteBlock(out, block);
    // Flush comes before sink.bytes is read, so that bytes still held in the output's buffer are
    // part of the result.
    out.Flush();
    return sink.bytes;
}

// Each column gets exactly two rows, because AppendColumn throws ValidationError on a column whose
// size differs from the rows already in the block. A new column here needs two values as well.
Block everyType() {
    Block b;
    b.AppendColumn("u8", std::make_shared<ColumnUInt8>(std::vector<uint8_t>{1, 2}));
    b.AppendColumn("u64", std::make_shared<ColumnUInt64>(
                              std::vector<uint64_t>{1, std::numeric_limits<uint64_t>::max()}));
    b.AppendColumn("i32", std::make_shared<ColumnInt32>(std::vector<int32_t>{-1, 1}));
    b.AppendColumn("f64", std::make_shared<ColumnFloat64>(std::vector<double>{0.25, 2}));
    b.AppendColumn("s", std::make_shared<ColumnString>(std::vector<std::string>{"", "ab"}));
    auto fixed = std::make_shared<ColumnFixedString>(3);
    fixed->Append("abc");
    // One byte for a width of 3, next to the value above that fills it exactly.
    fixed->Append("x");
    b.AppendColumn("fs", fixed);
    auto date = std::make_shared<ColumnDate>();
    // Raw values are days since the epoch: 1 is 1970-01-02.
    date->AppendRaw(1);
    date->AppendRaw(2);
    b.AppendColumn("d", date);
    auto dt = std::make_shared<ColumnDateTime>();
    // Raw values are seconds in UTC: 1700000000 is 2023-11-14 22:13:20, and the 0 after it is the
    // epoch itself.
    dt->AppendRaw(1700000000);
    dt->AppendRaw(0);
    b.AppendColumn("dt", dt);
    return b;
}

Block nested() {
    Block b;
    auto values = std::make_shared<ColumnUInt32>(std::vector<uint32_t>{7, 0});
    // A 1 marks its row as NULL, so the column reads 7, NULL; the 0 in `values` only fills the
    // place of the second row.
    auto nulls = std::make_shared<ColumnUInt8>(std::vector<uint8_t>{0, 1});
    b.AppendColumn("n", std::make_shared<ColumnNullable>(values, nulls));
    // The element column starts empty, since elements already in it would become a first row.
    auto array = std::make_shared<ColumnArray>(std::make_shared<ColumnString>());
    array->AppendAsColumn(std::make_shared<ColumnString>(std::vector<std::string>{"a", "b"}));
    // An empty second row: it adds no elements, so the end offsets are 2, 2 and the array still
    // matches the two rows of "n".
    array->AppendAsColumn(std::make_shared<ColumnString>());
    b.AppendColumn("a", array);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: wire_fuzz_seeds DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    // All streams are built before the first file is opened, so an exception while encoding one
    // leaves the directory untouched.
    const std::vector<std::pair<const char*, std::string>> seeds = {
        {"select_one", test::Bytes(test::kSelectOneReply)},
        {"every_type", dataPacket(everyType())},
        {"nested", dataPacket(nested())},
    };
    for (const auto& seed : seeds) {
        // Binary mode keeps the bytes as they are; the temporary stream closes its file at the end
        // of the statement, and a file of that name is overwritten.
        std::ofstream(dir + "/" + seed.first, std::ios::binary) << seed.second;
    }
    return 0;
}
