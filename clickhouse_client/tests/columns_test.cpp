// Columns, types and blocks in memory: type checks through As<>, padding and
// range checks on append, block consistency, and the options printer.
#include <gtest/gtest.h>

#include <sstream>

#include "clickhouse/client.h"
#include "clickhouse/columns.h"

namespace clickhouse::test {
namespace {

// Checks types, columns and blocks in memory, without a server. A table of spellings drives the
// parser test, while the other tests build columns by hand and then slice them, append to them or
// gather them into blocks. Blocks share their columns with the caller, which one test uses to fill
// columns after they were added. Refusals are told apart by exception type: ValidationError for
// bad text or values, UnimplementedError for type names that are not supported, and
// std::out_of_range for bad indexes.
struct ParseCase {
    const char* text;
    const char* canonical;
    Type::Code code;
};

// The code is that of the outermost type, so Nullable(Float64) expects Nullable. Text and
// canonical name differ only in the row with blanks inside the parentheses, which the canonical
// name drops.
const ParseCase kParseCases[] = {
    {"UInt8", "UInt8", Type::UInt8},
    {"UInt16", "UInt16", Type::UInt16},
    {"UInt32", "UInt32", Type::UInt32},
    {"UInt64", "UInt64", Type::UInt64},
    {"Int8", "Int8", Type::Int8},
    {"Int16", "Int16", Type::Int16},
    {"Int32", "Int32", Type::Int32},
    {"Int64", "Int64", Type::Int64},
    {"Float32", "Float32", Type::Float32},
    {"Float64", "Float64", Type::Float64},
    {"String", "String", Type::String},
    {"FixedString(6)", "FixedString(6)", Type::FixedString},
    {"Date", "Date", Type::Date},
    {"DateTime", "DateTime", Type::DateTime},
    {"DateTime('Asia/Shanghai')", "DateTime('Asia/Shanghai')", Type::DateTime},
    {"Nullable(Float64)", "Nullable(Float64)", Type::Nullable},
    {"Nullable( FixedString(2) )", "Nullable(FixedString(2))", Type::Nullable},
    {"Array(Nullable(UInt8))", "Array(Nullable(UInt8))", Type::Array},
    {"Nullable(Nothing)", "Nullable(Nothing)", Type::Nullable},
};

TEST(TypeTest, ParsesToCanonicalNames) {
    for (const auto& c : kParseCases) {
        TypeRef t = Type::Parse(c.text);
        EXPECT_EQ(t->GetName(), c.canonical) << c.text;
        EXPECT_EQ(t->GetCode(), c.code) << c.text;
        // The column factory has its own path from text to type, so its result must carry the same
        // canonical name.
        EXPECT_EQ(CreateColumnByType(c.text)->Type()->GetName(), c.canonical);
    }
    EXPECT_EQ(Type::Parse("FixedString(6)")->GetFixedStringSize(), 6u);
    EXPECT_EQ(Type::Parse("DateTime('Asia/Shanghai')")->GetTimezone(), "Asia/Shanghai");
    EXPECT_EQ(Type::Parse("Nullable(Float64)")->GetItemType()->GetName(), "Float64");
}

// The two lists keep two errors apart: text that does not form a valid type, and type names that
// the client does not handle.
TEST(TypeTest, RefusesMalformedAndUnsupportedTypes) {
    for (const char* bad :
         {"", "Nullable(", "Nullable()", "FixedString()", "FixedString(0)", "FixedString(x)",
          "DateTime('unterminated", "UInt8 UInt8", "Array(UInt8", "(", "UInt8)"}) {
        EXPECT_THROW(Type::Parse(bad), ValidationError) << bad;
    }
    // The lower-case uint32 shows that names are case-sensitive, and Nullable(Int128) that an
    // unsupported inner type is reported through its wrapper.
    for (const char* unsupported : {"uint32", "Decimal(10, 2)", "LowCardinality(String)", "UUID",
                                    "Enum8('a' = 1)", "Tuple(UInt8, String)", "Nullable(Int128)"}) {
        EXPECT_THROW(Type::Parse(unsupported), UnimplementedError) << unsupported;
    }
}

// As<> matches the exact column type. UInt32, Int32 and DateTime values are all 32 bits wide, yet
// none of these columns passes for another.
TEST(ColumnTest, AsGivesNullOnTypeMismatch) {
    ColumnRef u32 = std::make_shared<ColumnUInt32>();
    ColumnRef dt = std::make_shared<ColumnDateTime>();
    ColumnRef str = std::make_shared<ColumnString>();
    ColumnRef fs = std::make_shared<ColumnFixedString>(3);
    ColumnRef nf = std::make_shared<ColumnNullable>(std::make_shared<ColumnFloat64>());
    EXPECT_TRUE(u32->As<ColumnUInt32>());
    EXPECT_FALSE(u32->As<ColumnUInt64>());
    EXPECT_FALSE(u32->As<ColumnInt32>());
    EXPECT_FALSE(u32->As<ColumnDateTime>());
    EXPECT_FALSE(dt->As<ColumnUInt32>());
    EXPECT_TRUE(dt->As<ColumnDateTime>());
    EXPECT_FALSE(str->As<ColumnFixedString>());
    EXPECT_FALSE(fs->As<ColumnString>());
    // The cast does not look through the wrapper; the inner column has to be fetched with Nested()
    // first.
    EXPECT_FALSE(nf->As<ColumnFloat64>());
    EXPECT_TRUE(nf->As<ColumnNullable>()->Nested()->As<ColumnFloat64>());
    EXPECT_THROW(u32->AsStrict<ColumnString>(), ValidationError);
    // Casting through a const reference needs its own overload, so this also checks that one
    // exists.
    const Column& cref = *u32;
    EXPECT_TRUE(cref.As<ColumnUInt32>());
}

TEST(ColumnTest, FixedStringPadsAndRefusesLongValues) {
    ColumnFixedString c(3);
    c.Append("ab");
    c.Append("abc");
    c.Append("");
    // The explicit length keeps the trailing zero byte, which a plain C string would lose; the
    // padding is part of the value returned.
    EXPECT_EQ(std::string(c.At(0)), std::string("ab\0", 3));
    EXPECT_EQ(std::string(c.At(1)), "abc");
    EXPECT_EQ(std::string(c.At(2)), std::string(3, '\0'));
    EXPECT_THROW(c.Append("abcd"), ValidationError);
    // The refused four-byte value must not have left a row behind.
    EXPECT_EQ(c.Size(), 3u);
    EXPECT_THROW(c.At(3), std::out_of_range);
}

TEST(ColumnTest, DateAndDateTimeCheckTheirRange) {
    ColumnDateTime dt;
    dt.Append(std::time_t{0});
    // This is 2^32 - 1, the last second that fits in 32 bits; the value refused below is one more.
    dt.Append(std::time_t{4294967295});
    EXPECT_THROW(dt.Append(std::time_t{-1}), ValidationError);
    EXPECT_THROW(dt.Append(std::time_t{4294967296}), ValidationError);
    EXPECT_EQ(dt.At(1), 4294967295);
    ColumnDate d;
    d.Append(std::time_t{1704153600 + 3600});  // 2024-01-02 01:00 -> the day
    // 19724 days of 86400 seconds make 1704153600, so the extra hour is dropped and At gives back
    // midnight.
    EXPECT_EQ(d.RawAt(0), 19724);
    EXPECT_EQ(d.At(0), 1704153600);
    // One day before the epoch would be day -1, which the column refuses.
    EXPECT_THROW(d.Append(std::time_t{-86400}), ValidationError);
    // DateTime columns of any zone append to each other: the numbers are UTC.
    auto sh = std::make_shared<ColumnDateTime>("Asia/Shanghai");
    sh->Append(dt.Slice(0, 2));
    EXPECT_EQ(sh->Size(), 2u);
    EXPECT_EQ(sh->Type()->GetName(), "DateTime('Asia/Shanghai')");
}

// The nested column has two rows. The first null map is too short, and the second has the right
// length but the wrong element type.
TEST(ColumnTest, NullableChecksItsNullMap) {
    auto nested = std::make_shared<ColumnFloat64>(std::vector<double>{1, 2});
    EXPECT_THROW(ColumnNullable(nested, std::make_shared<ColumnUInt8>(std::vector<uint8_t>{0})),
                 ValidationError);
    EXPECT_THROW(
        ColumnNullable(nested, std::make_shared<ColumnUInt16>(std::vector<uint16_t>{0, 0})),
        ValidationError);
    EXPECT_THROW(ColumnNullable(nullptr, nullptr), ValidationError);
    // Without a null map the existing rows count as not null. AppendNull then has to grow the
    // nested column and the map together, from 2 rows to 3.
    ColumnNullable n(nested);
    n.AppendNull();
    EXPECT_EQ(n.Size(), 3u);
    EXPECT_FALSE(n.IsNull(0));
    EXPECT_TRUE(n.IsNull(2));
    EXPECT_EQ(n.Type()->GetName(), "Nullable(Float64)");
}

TEST(ColumnTest, SliceAndAppend) {
    auto s = std::make_shared<ColumnString>(std::vector<std::string>{"a", "bb", "ccc", "dddd"});
    // Slice takes a start and a length, not an end: rows 1 and 2.
    auto part = s->Slice(1, 2)->As<ColumnString>();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->Size(), 2u);
    EXPECT_EQ(part->At(0), "bb");
    EXPECT_EQ(part->At(1), "ccc");
    // The cast to ColumnRef selects the overload that appends a whole column. The 2 rows of the
    // slice plus 4 make 6, so row 5 is the last row of s.
    part->Append(ColumnRef(s));
    EXPECT_EQ(part->Size(), 6u);
    EXPECT_EQ(part->At(5), "dddd");
    // A start past the end gives an empty column and does not throw.
    EXPECT_EQ(s->Slice(10, 2)->Size(), 0u);
    EXPECT_THROW(part->Append(ColumnRef(std::make_shared<ColumnUInt8>())), ValidationError);
    auto arr = std::make_shared<ColumnArray>(std::make_shared<ColumnUInt8>());
    arr->AppendAsColumn(std::make_shared<ColumnUInt8>(std::vector<uint8_t>{1, 2}));
    arr->AppendAsColumn(std::make_shared<ColumnUInt8>(std::vector<uint8_t>{3}));
    auto row1 = arr->GetAsColumn(1)->As<ColumnUInt8>();
    ASSERT_TRUE(row1);
    EXPECT_EQ(row1->GetData(), std::vector<uint8_t>{3});
    // Offsets are running totals, 2 and 3 for the whole array. The slice must count from its own
    // start, so its only row, with one item, ends at 1.
    EXPECT_EQ(arr->Slice(1, 1)->As<ColumnArray>()->GetOffsets(), std::vector<uint64_t>{1});
}

TEST(BlockTest, AppendColumnChecksRowCounts) {
    Block b;
    EXPECT_EQ(b.GetColumnCount(), 0u);
    EXPECT_EQ(b.GetRowCount(), 0u);
    b.AppendColumn("a", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1, 2}));
    // The first column fixed the row count at 2, so a column with one row is refused.
    EXPECT_THROW(b.AppendColumn("b", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1})),
                 ValidationError);
    EXPECT_THROW(b.AppendColumn("c", nullptr), ValidationError);
    auto s = std::make_shared<ColumnString>(std::vector<std::string>{"x", "y"});
    b.AppendColumn("s", s);
    // Only "a" and "s" count; the two refused columns left nothing in the block.
    EXPECT_EQ(b.GetColumnCount(), 2u);
    EXPECT_EQ(b.GetRowCount(), 2u);
    EXPECT_EQ(b.GetColumnName(1), "s");
    EXPECT_EQ(b.GetColumnType(1)->GetName(), "String");
    // Compares pointers: the block hands back the very column it was given, not a copy.
    EXPECT_EQ(b.GetColumn("s"), s);
    // An unknown name gives null, unlike a bad index, which throws.
    EXPECT_EQ(b.GetColumn("nope"), nullptr);
}

TEST(BlockTest, BadIndexThrowsOutOfRange) {
    Block b;
    EXPECT_THROW(b[0], std::out_of_range);
    EXPECT_THROW(b.GetColumnName(0), std::out_of_range);
    // The column has no rows, but the index counts columns, so b[0] becomes valid.
    b.AppendColumn("a", std::make_shared<ColumnUInt8>());
    EXPECT_NO_THROW(b[0]);
    EXPECT_THROW(b[1], std::out_of_range);
}

TEST(BlockTest, RefreshRowCountAfterFillingInPlace) {
    Block b;
    auto a = std::make_shared<ColumnUInt32>();
    auto s = std::make_shared<ColumnString>();
    b.AppendColumn("a", a);
    b.AppendColumn("s", s);
    for (uint32_t i = 0; i < 5; ++i) {
        a->Append(i);
        s->Append("v");
    }
    // The block keeps the row count taken when columns were added, so rows appended through the
    // shared pointers stay unseen until RefreshRowCount.
    EXPECT_EQ(b.GetRowCount(), 0u);
    EXPECT_EQ(b.RefreshRowCount(), 5u);
    EXPECT_EQ(b.GetRowCount(), 5u);
    // Now "a" has 6 rows and "s" has 5, and the refresh must refuse to choose between them.
    a->Append(9);
    EXPECT_THROW(b.RefreshRowCount(), ValidationError);
}

TEST(BlockTest, IteratesNamesTypesAndColumns) {
    Block b;
    b.AppendColumn("a", std::make_shared<ColumnUInt8>(std::vector<uint8_t>{1}));
    // Sizes differ (1 vs 0): AppendColumn refuses.
    EXPECT_THROW(
        b.AppendColumn("d", std::make_shared<ColumnDateTime>(std::string("Asia/Shanghai"))),
        ValidationError);
    EXPECT_EQ(b.GetColumnCount(), 1u);
    b.AppendColumn("s", std::make_shared<ColumnString>(std::vector<std::string>{"q"}));
    std::vector<std::string> seen;
    // The explicit iterator and the range-based loop below must both visit the columns in the
    // order they were added.
    for (Block::Iterator it(b); it.IsValid(); it.Next())
        seen.push_back(it.Name() + ":" + it.Type()->GetName());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:UInt8", "s:String"}));
    seen.clear();
    for (const auto& item : b) seen.push_back(item.name);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "s"}));
}

TEST(ClientOptionsTest, SettersChainAndPrinterHidesThePassword) {
    ClientOptions o;
    // The setters must return the object itself; if they returned copies, the checks on o below
    // would fail.
    o.SetHost("db.example")
        .SetPort(9001)
        .SetUser("u")
        .SetPassword("very-secret-pw")
        .SetDefaultDatabase("qvx")
        .SetConnectionRecvTimeout(std::chrono::milliseconds(1500))
        .TcpKeepAlive(true)
        .SetSendRetries(2);
    EXPECT_EQ(o.host, "db.example");
    EXPECT_EQ(o.port, 9001);
    EXPECT_EQ(o.connection_recv_timeout.count(), 1500);
    // Never set above, so this and tcp_nodelay check the defaults.
    EXPECT_EQ(o.connection_connect_timeout.count(), 5000);
    EXPECT_TRUE(o.tcp_keepalive);
    EXPECT_TRUE(o.tcp_nodelay);
    std::ostringstream os;
    os << o;
    EXPECT_EQ(os.str().find("very-secret-pw"), std::string::npos);
    // Finding the host shows that the printer does write the options, so the missing password is
    // not just the result of empty output.
    EXPECT_NE(os.str().find("db.example"), std::string::npos);
    // The port is 16 bits: 65536 + 9000 truncates to 9000.
    EXPECT_EQ(ClientOptions().SetPort(static_cast<uint16_t>(65536 + 9000)).port, 9000);
}

}  // namespace
}  // namespace clickhouse::test
