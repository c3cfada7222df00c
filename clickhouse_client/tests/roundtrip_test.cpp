// Every column type inserted as a block and selected back, on a Memory and a
// MergeTree table: the values, the type text the server reports and the
// column class the client decodes to.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "clickhouse/client.h"
#include "test_env.h"

namespace clickhouse::test {
namespace {

// Drives a table of cases through a live server and compares what comes back with fixed text.
// Cases() supplies the column types and kEngines the table engines; the generator pairs them, so a
// new type needs one more row and no new test body. The test body creates a table, calls make for
// the column, sends it beside a running id, selects by id and checks what the callback gathered.
// The bulk test stands apart: it makes each value from the row number and checks sums and per-row
// relations that hold in whatever order the rows return.
struct RoundTripCase {
    const char* label;
    std::string table_type;           // type in CREATE TABLE
    std::function<ColumnRef()> make;  // the block column sent
    std::vector<std::string> expect;  // CellText of each row read back
    std::string read_type;            // type text of the column read back
    // True when the class read back is the one sent (checked with As<>).
    std::function<bool(const Column&)> read_class;
};

// As<C>() converts to false when the column is of another class. As a plain function template it
// can be stored directly in read_class, one instance per expected class.
template <typename C>
bool Is(const Column& c) {
    return static_cast<bool>(c.As<C>());
}

// T is given explicitly by the callers, so that a braced list such as {0, 1, 255} becomes elements
// of the wanted width rather than int.
template <typename T>
ColumnRef Vec(std::vector<T> v) {
    return std::make_shared<ColumnVector<T>>(std::move(v));
}

ColumnRef Strings(const std::vector<std::string>& v) { return std::make_shared<ColumnString>(v); }

// Appends one value at a time, so a value may be shorter than n; "ab" in a width of 3 is read back
// with one zero byte after it.
ColumnRef Fixed(size_t n, const std::vector<std::string>& v) {
    auto c = std::make_shared<ColumnFixedString>(n);
    for (const auto& s : v) c->Append(s);
    return c;
}

// An empty tz stands for a plain DateTime without a zone in its type. The numbers are UTC seconds
// in either case.
ColumnRef DateTimes(const std::string& tz, const std::vector<std::time_t>& v) {
    auto c = std::make_shared<ColumnDateTime>(tz);
    for (auto t : v) c->Append(t);
    return c;
}

// nulls holds one flag per row of nested, 1 for NULL, so both must have the same length. A flagged
// row still needs a placeholder value in nested: {1.5, 0, 2.5} with {0, 1, 0} reads as 1.5, NULL,
// 2.5.
ColumnRef NullableOf(ColumnRef nested, std::vector<uint8_t> nulls) {
    return std::make_shared<ColumnNullable>(std::move(nested), Vec<uint8_t>(std::move(nulls)));
}

// Long enough that the length prefix of the string takes three bytes in the native format, which
// stores seven bits of it per byte (100000 lies between 2^14 and 2^21).
const std::string kLong(100000, 'z');

// The make members are lambdas, so a column is built afresh inside the test that sends it and the
// two engine runs of a case share no column. Labels end up in test names and table names, so they
// must keep to letters, digits and underscores and be unique.
std::vector<RoundTripCase> Cases() {
    using L = std::numeric_limits<int64_t>;
    std::vector<RoundTripCase> cases = {
        {"UInt8",
         "UInt8",
         [] {
             return Vec<uint8_t>({0, 1, 255});
         },
         {"0", "1", "255"},
         "UInt8",
         Is<ColumnUInt8>},
        {"UInt16",
         "UInt16",
         [] {
             return Vec<uint16_t>({0, 65535, 300});
         },
         {"0", "65535", "300"},
         "UInt16",
         Is<ColumnUInt16>},
        {"UInt32",
         "UInt32",
         [] {
             return Vec<uint32_t>({0, 4294967295u, 20240102});
         },
         {"0", "4294967295", "20240102"},
         "UInt32",
         Is<ColumnUInt32>},
        {"UInt64",
         "UInt64",
         [] {
             // The first of the large values is 2^64 - 1, which would show as -1 if a signed type
             // crept in on the way.
             return Vec<uint64_t>({0, 18446744073709551615ull, 1});
         },
         {"0", "18446744073709551615", "1"},
         "UInt64",
         Is<ColumnUInt64>},
        {"Int8",
         "Int8",
         [] {
             return Vec<int8_t>({-128, 0, 127});
         },
         {"-128", "0", "127"},
         "Int8",
         Is<ColumnInt8>},
        {"Int16",
         "Int16",
         [] {
             return Vec<int16_t>({-32768, -1, 32767});
         },
         {"-32768", "-1", "32767"},
         "Int16",
         Is<ColumnInt16>},
        {"Int32",
         "Int32",
         [] {
             // The minimum is written as a subtraction because 2147483648 does not fit an int, and
             // the minus sign is applied after the literal is typed.
             return Vec<int32_t>({-2147483647 - 1, -1, 2147483647});
         },
         {"-2147483648", "-1", "2147483647"},
         "Int32",
         Is<ColumnInt32>},
        {"Int64",
         "Int64",
         [] {
             return Vec<int64_t>({L::min(), -1, L::max()});
         },
         {"-9223372036854775808", "-1", "9223372036854775807"},
         "Int64",
         Is<ColumnInt64>},
        {"Float32",
         "Float32",
         [] {
             // 1.5 and -0.25 are exact in binary, so their text is short and stable.
             return Vec<float>({1.5f, -0.25f, std::numeric_limits<float>::infinity()});
         },
         {"1.5", "-0.25", "inf"},
         "Float32",
         Is<ColumnFloat32>},
        {"Float64",
         "Float64",
         [] {
             // The comparison is made on text, which lets NaN be checked although it is unequal to
             // itself. The expected -1.0000000000000001e+300 shows 17 significant digits of the
             // nearest double.
             return Vec<double>({3.25, -1e300, std::nan("")});
         },
         {"3.25", "-1.0000000000000001e+300", "nan"},
         "Float64",
         Is<ColumnFloat64>},
        {"String",
         "String",
         [] {
             // The explicit length 2 keeps the zero byte: built from the literal alone, the string
             // would end before it. The expected text holds the escapes as written characters, a
             // backslash and then x00.
             return Strings({"", "abc", std::string("\0\xff", 2)});
         },
         {"", "abc", "\\x00\\xff"},
         "String",
         Is<ColumnString>},
        {"String_long",
         "String",
         [] {
             // A one-byte row between two long ones shows whether the reader finds the start of
             // the next string after a long one.
             return Strings({kLong, "x", kLong + "y"});
         },
         {kLong, "x", kLong + "y"},
         "String",
         Is<ColumnString>},
        // Shorter values come back padded with zero bytes.
        {"FixedString",
         "FixedString(3)",
         [] {
             return Fixed(3, {"ab", "abc", ""});
         },
         {"ab\\x00", "abc", "\\x00\\x00\\x00"},
         "FixedString(3)",
         Is<ColumnFixedString>},
        {"Date",
         "Date",
         [] {
             auto c = std::make_shared<ColumnDate>();
             c->Append(std::time_t{0});
             // Stored as a day number: 1704153600 / 86400 = 19724, hence the expected d19724.
             c->Append(std::time_t{1704153600});  // 2024-01-02
             // The raw call takes the day number itself; 65535 is the highest a 16-bit Date can
             // hold.
             c->AppendRaw(65535);
             return ColumnRef(c);
         },
         {"d0", "d19724", "d65535"},
         "Date",
         Is<ColumnDate>},
        {"DateTime",
         "DateTime",
         [] {
             // The last value is 2^32 - 1, the top of the 32-bit seconds, which a signed 32-bit
             // number could not hold.
             return DateTimes("", {0, 1704153600, 4294967295});
         },
         {"t0", "t1704153600", "t4294967295"},
         "DateTime",
         Is<ColumnDateTime>},
        {"DateTime_tz",
         "DateTime('Asia/Shanghai')",
         [] {
             // The zone changes the type text and not the numbers, so the expected cells equal the
             // seconds sent.
             return DateTimes("Asia/Shanghai", {1704153600, 1});
         },
         {"t1704153600", "t1"},
         "DateTime('Asia/Shanghai')",
         Is<ColumnDateTime>},
        // A plain DateTime block is accepted for a DateTime('tz') column.
        {"DateTime_into_tz",
         "DateTime('Europe/Moscow')",
         [] { return DateTimes("", {1704153600}); },
         {"t1704153600"},
         "DateTime('Europe/Moscow')",
         Is<ColumnDateTime>},
        {"Nullable_Float64",
         "Nullable(Float64)",
         [] {
             return NullableOf(Vec<double>({1.5, 0, 2.5}), {0, 1, 0});
         },
         {"1.5", "NULL", "2.5"},
         "Nullable(Float64)",
         Is<ColumnNullable>},
        {"Nullable_String",
         "Nullable(String)",
         [] {
             // The flagged rows hold empty strings and must read as NULL, not as empty text: the
             // flag decides, not the value beneath it.
             return NullableOf(Strings({"", "x", ""}), {1, 0, 1});
         },
         {"NULL", "x", "NULL"},
         "Nullable(String)",
         Is<ColumnNullable>},
        {"Nullable_UInt32",
         "Nullable(UInt32)",
         [] {
             // Built by hand to exercise the append calls. A value takes two steps, one on the
             // nested column and one for its flag, and both must be made or the two parts differ
             // in length; AppendNull alone accounts for the whole second row.
             auto c = std::make_shared<ColumnNullable>(std::make_shared<ColumnUInt32>(),
                                                       std::make_shared<ColumnUInt8>());
             c->Nested()->As<ColumnUInt32>()->Append(7);
             c->AppendNullFlag(false);
             c->AppendNull();
             return ColumnRef(c);
         },
         {"7", "NULL"},
         "Nullable(UInt32)",
         Is<ColumnNullable>},
        {"Nullable_FixedString",
         "Nullable(FixedString(2))",
         [] {
             return NullableOf(Fixed(2, {"a", ""}), {0, 1});
         },
         {"a\\x00", "NULL"},
         "Nullable(FixedString(2))",
         Is<ColumnNullable>},
        {"Nullable_DateTime",
         "Nullable(DateTime)",
         [] {
             return NullableOf(DateTimes("", {5, 0}), {0, 1});
         },
         {"t5", "NULL"},
         "Nullable(DateTime)",
         Is<ColumnNullable>},
        {"Array_UInt32",
         "Array(UInt32)",
         [] {
             // AppendAsColumn adds a whole column as one array row, so three calls give three rows
             // with two, zero and one elements. The empty call in the middle must still count as a
             // row.
             auto c = std::make_shared<ColumnArray>(std::make_shared<ColumnUInt32>());
             c->AppendAsColumn(Vec<uint32_t>({1, 2}));
             c->AppendAsColumn(Vec<uint32_t>({}));
             c->AppendAsColumn(Vec<uint32_t>({3}));
             return ColumnRef(c);
         },
         {"[1,2]", "[]", "[3]"},
         "Array(UInt32)",
         Is<ColumnArray>},
        {"Array_Nullable_String",
         "Array(Nullable(String))",
         [] {
             // The empty column passed here fixes the element type, Nullable(String), before there
             // is a row.
             auto c = std::make_shared<ColumnArray>(NullableOf(Strings({}), {}));
             c->AppendAsColumn(NullableOf(Strings({"a", ""}), {0, 1}));
             c->AppendAsColumn(NullableOf(Strings({}), {}));
             return ColumnRef(c);
         },
         {"[a,NULL]", "[]"},
         "Array(Nullable(String))",
         Is<ColumnArray>},
    };
    return cases;
}

// The label is kept apart from the engine clause because the clause holds spaces, which a test
// name may not.
struct EngineCase {
    const char* label;
    const char* engine;
};

// MergeTree needs a sorting key, and id serves as one because the test adds that column to its
// table.
const EngineCase kEngines[] = {
    {"Memory", "Memory"},
    {"MergeTree", "MergeTree ORDER BY id"},
};

// GoogleTest finds this by argument type and uses it to describe the parameter. Printing the label
// keeps the 100000-byte expected strings out of the output.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.label; }

class RoundTripTest : public ::testing::TestWithParam<std::tuple<RoundTripCase, EngineCase>> {};

// Follows one case from CREATE TABLE to DROP TABLE. The checks come after the SELECT has ended, on
// values gathered by the callback, so a mismatch does not interrupt the reading of the reply.
TEST_P(RoundTripTest, InsertThenSelect) {
    QVX_REQUIRE_CLICKHOUSE();
    const auto& [c, engine] = GetParam();
    Client client(TestOptions());
    std::string table = UniqueName(std::string("rt_") + c.label);
    client.Execute("CREATE TABLE " + table + " (id UInt32, v " + c.table_type +
                   ") ENGINE = " + engine.engine);

    ColumnRef values = c.make();
    auto ids = std::make_shared<ColumnUInt32>();
    // The ids run from 0 in the order of the values; ORDER BY id below restores that order
    // whatever the engine does with the rows.
    for (size_t i = 0; i < values->Size(); ++i) ids->Append(static_cast<uint32_t>(i));
    Block block;
    block.AppendColumn("id", ids);
    block.AppendColumn("v", values);
    client.Insert(table, block);

    std::vector<std::string> got;
    std::string type;
    bool class_ok = true;
    client.Select("SELECT v FROM " + table + " ORDER BY id", [&](const Block& b) {
        if (b.GetColumnCount() == 0) return;  // end marker
        type = b[0]->Type()->GetName();
        // Accumulates over the blocks, including the header block without rows, so one block of a
        // wrong class is enough to fail the check.
        class_ok &= c.read_class(*b[0]);
        for (size_t i = 0; i < b.GetRowCount(); ++i) got.push_back(CellText(*b[0], i));
    });
    EXPECT_EQ(type, c.read_type);
    EXPECT_TRUE(class_ok);
    // Fatal on purpose of the loop below: with differing lengths it would index past the end of
    // expect.
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), c.expect[i].size()) << "row " << i;
        // Compares inside EXPECT_TRUE and prints at most 80 characters, since EXPECT_EQ would
        // print both strings, up to 100001 bytes long, on a mismatch.
        EXPECT_TRUE(got[i] == c.expect[i]) << "row " << i << ": " << got[i].substr(0, 80);
    }
    client.Execute("DROP TABLE " + table);
}

INSTANTIATE_TEST_SUITE_P(Types, RoundTripTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::ValuesIn(kEngines)),
                         [](const auto& info) {
                             // Gives names such as UInt8_Memory. They must be unique within the
                             // suite.
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });

// One big block both ways: a wide K-line-like table of 300,000 rows.
TEST(RoundTripBulkTest, ThreeHundredThousandRows) {
    QVX_REQUIRE_CLICKHOUSE();
    Client client(TestOptions());
    AllowLowCardinality(client);
    std::string table = UniqueName("rt_bulk");
    client.Execute(
        "CREATE TABLE " + table +
        " (market LowCardinality(String), code String, date DateTime, open UInt32, close UInt32, "
        "amount UInt64, volume Float64) ENGINE = MergeTree ORDER BY (market, code, date)");
    // The expected sums below rely on n being even and a multiple of 1000.
    const size_t n = 300000;
    auto market = std::make_shared<ColumnString>();
    auto code = std::make_shared<ColumnString>();
    auto date = std::make_shared<ColumnDateTime>();
    auto open = std::make_shared<ColumnUInt32>();
    auto close = std::make_shared<ColumnUInt32>();
    auto amount = std::make_shared<ColumnUInt64>();
    auto volume = std::make_shared<ColumnFloat64>();
    for (size_t i = 0; i < n; ++i) {
        market->Append(i % 2 ? "SH" : "SZ");
        // Codes run from 600000 to 600999 and repeat every 1000 rows, 300 times in all.
        code->Append(std::to_string(600000 + i % 1000));
        date->Append(static_cast<std::time_t>(1704153600 + i * 60));
        // Open carries the row number, from which the reading side recomputes the date and the
        // amount of the same row.
        open->Append(static_cast<uint32_t>(i));
        close->Append(static_cast<uint32_t>(i * 2));
        // The shift binds tighter than the or, so this is 2^40 with i in the low bits. The value
        // needs more than 32 bits, and its low half is still i.
        amount->Append(uint64_t{1} << 40 | i);
        // Quarters are exact in binary, so the sum of volumes gathers no rounding error at this
        // size.
        volume->Append(static_cast<double>(i) / 4);
    }
    Block block;
    block.AppendColumn("market", market);
    block.AppendColumn("code", code);
    block.AppendColumn("date", date);
    block.AppendColumn("open", open);
    block.AppendColumn("close", close);
    block.AppendColumn("amount", amount);
    block.AppendColumn("volume", volume);
    client.Insert(table, block);

    size_t rows = 0;
    uint64_t sum_open = 0, sum_close = 0, sum_code = 0;
    double sum_volume = 0;
    size_t sh = 0;
    client.Select("SELECT market, code, date, open, close, amount, volume FROM " + table,
                  [&](const Block& b) {
                      if (b.GetRowCount() == 0) return;
                      auto m = b[0]->As<ColumnString>();
                      auto c = b[1]->As<ColumnString>();
                      auto d = b[2]->As<ColumnDateTime>();
                      auto o = b[3]->As<ColumnUInt32>();
                      auto cl = b[4]->As<ColumnUInt32>();
                      auto a = b[5]->As<ColumnUInt64>();
                      auto v = b[6]->As<ColumnFloat64>();
                      // Leaves the callback, not the test; a block refused here is then missing
                      // from rows.
                      ASSERT_TRUE(m && c && d && o && cl && a && v);
                      for (size_t i = 0; i < b.GetRowCount(); ++i) {
                          sh += m->At(i) == "SH";
                          sum_code += std::stoul(std::string(c->At(i)));
                          sum_open += o->At(i);
                          sum_close += cl->At(i);
                          sum_volume += v->At(i);
                          EXPECT_EQ(a->At(i) & 0xffffffffu, o->At(i));
                          // Ties the date to the row number in 32-bit arithmetic. The largest
                          // value, 1704153600 + 299999 * 60 = 1722153540, stays below 2^32.
                          EXPECT_EQ(d->RawAt(i), 1704153600u + o->At(i) * 60u);
                      }
                      rows += b.GetRowCount();
                  });
    EXPECT_EQ(rows, n);
    EXPECT_EQ(sh, n / 2);
    EXPECT_EQ(sum_open, uint64_t{n} * (n - 1) / 2);
    EXPECT_EQ(sum_close, uint64_t{n} * (n - 1));
    // Each run of 1000 rows adds 0 + 1 + ... + 999 = 499500 to the base of 600000 per row:
    // 180000000000 + 149850000 = 180149850000.
    EXPECT_EQ(sum_code, 600000ull * n + 499500ull * (n / 1000));
    // The sum of i / 4 is n(n - 1) / 2 / 4, which is 11249962500 here.
    EXPECT_DOUBLE_EQ(sum_volume, static_cast<double>(n) * (n - 1) / 8);
    client.Execute("DROP TABLE " + table);
}

}  // namespace
}  // namespace clickhouse::test
