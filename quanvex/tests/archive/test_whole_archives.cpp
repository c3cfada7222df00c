// Archives load whole or fail: every truncation of a formula, a block and a
// parameter set fails; a string length beyond the data is refused before
// anything grows; class and object ids the archive has not declared are
// refused before boost follows them; and 20,000 mutated archives (any byte,
// ids and counts included) end in a result or a clean failure within 64 MB.
#include "archive_fuzz.h"
#include "host_tree.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <random>

using namespace qvx;
using namespace qvx_test;

namespace {

class WholeArchive : public ::testing::Test {
protected:
    void SetUp() override { buildArchiveMarket(); }
    void TearDown() override { StockManager::instance().reset(); }
};

template <class T>
std::string failureOf(ArchiveKind k, const std::string& data) {
    try {
        T got;
        loadArchive(k, data, got);
        return "";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.empty() ? "exception" : what;
    }
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A formula as the factor store keeps one (no context): a sum over a price
// list, whose values are written in the archive.
Indicator formula() { return MA(CLOSE(), 3) + PRICELIST(PriceList{1.5, 123.456789}); }

Block twoStocks() {
    Block block("region", "east");
    block.add(getStock("SH600000"));
    block.add(getStock("SH600001"));
    return block;
}

const ArchiveKind kStreamKinds[] = {ArchiveKind::Text, ArchiveKind::Binary};

}  // namespace

TEST_F(WholeArchive, EveryTruncationOfAFormulaABlockAndAParameterFails) {
    struct Subject {
        const char* name;
        std::function<std::string(ArchiveKind)> save;
        std::function<std::string(ArchiveKind, const std::string&)> fails;
    };
    const Subject subjects[] = {
        {"formula", [](ArchiveKind k) { return saveArchive(k, formula()); }, failureOf<Indicator>},
        {"price list",
         [](ArchiveKind k) {
             return saveArchive(k, PRICELIST({1.5, 123.456789}));
         },
         failureOf<Indicator>},
        {"block", [](ArchiveKind k) { return saveArchive(k, twoStocks()); }, failureOf<Block>},
        {"parameter", [](ArchiveKind k) { return saveArchive(k, everyParameterType()); },
         failureOf<Parameter>},
    };
    for (const Subject& s : subjects) {
        for (ArchiveKind k : kStreamKinds) {
            SCOPED_TRACE(std::string(s.name) + " " + kindName(k));
            const std::string data = s.save(k);
            ASSERT_EQ(s.fails(k, data), "");
            for (size_t cut = 0; cut < data.size(); ++cut) {
                EXPECT_NE(s.fails(k, data.substr(0, cut)), "") << "cut to " << cut << " bytes";
            }
            // Anything after the archive's end fails as well.
            EXPECT_NE(s.fails(k, data + "0"), "");
        }
    }
}

TEST_F(WholeArchive, TruncatedValuesAndStocksAreNotLoaded) {
    // The last value text cut short, and the block's second stock cut short.
    const std::string values = saveArchive(ArchiveKind::Text, PRICELIST({1.5, 123.456789}));
    ASSERT_TRUE(has(values, "10 123.456789"));
    for (size_t cut : {3, 8}) {
        EXPECT_EQ(failureOf<Indicator>(ArchiveKind::Text, values.substr(0, values.size() - cut)),
                  "input stream error")
            << cut;
    }
    const std::string block = saveArchive(ArchiveKind::Text, twoStocks());
    ASSERT_TRUE(has(block, "8 SH600001\n"));
    for (size_t cut = 2; cut <= 9; ++cut) {
        EXPECT_EQ(failureOf<Block>(ArchiveKind::Text, block.substr(0, block.size() - cut)),
                  "input stream error")
            << cut;
    }
}

TEST_F(WholeArchive, StringLengthsBeyondTheDataAreRefusedBeforeAnythingGrows) {
    const std::string text = saveArchive(ArchiveKind::Text, everyParameterType());
    ASSERT_TRUE(has(text, " 8 p_string"));
    for (const char* len : {"1500000000", "18446744073709551615", "-1"}) {
        std::string data = text;
        data.replace(data.find(" 8 p_string"), 2, std::string(" ") + len);
        const size_t before = heapInUse();
        HeapPeak peak(size_t(16) << 20);
        EXPECT_EQ(failureOf<Parameter>(ArchiveKind::Text, data), "input stream error") << len;
        EXPECT_LT(peak.above(before), size_t(1) << 20) << len;
    }
    // The name of an indicator parameter (an entry of boost's map).
    const std::string ma = saveArchive(ArchiveKind::Text, MA(CLOSE(), CVAL(2)));
    ASSERT_TRUE(has(ma, " 1 n 17 "));
    for (const char* len : {" 1500000000 n 17 ", " 9 n 17 "}) {
        std::string named = ma;
        named.replace(named.find(" 1 n 17 "), 8, len);
        const size_t before = heapInUse();
        HeapPeak peak(size_t(16) << 20);
        EXPECT_EQ(failureOf<Indicator>(ArchiveKind::Text, named), "input stream error") << len;
        EXPECT_LT(peak.above(before), size_t(1) << 20) << len;
    }
    // The length of boost's signature in the header, text and binary.
    for (ArchiveKind k : kStreamKinds) {
        std::string header = saveArchive(k, Block());
        if (k == ArchiveKind::Text) {
            header.replace(0, 2, "1500000000");
        } else {
            header.replace(0, 8, std::string("\x00\x00\x00\x60\x00\x00\x00\x00", 8));
        }
        const size_t before = heapInUse();
        HeapPeak peak(size_t(16) << 20);
        EXPECT_EQ(failureOf<Block>(k, header), "invalid signature") << kindName(k);
        EXPECT_LT(peak.above(before), size_t(1) << 20);
    }
    // A separator other than the one blank after a length.
    std::string data = text;
    data.replace(data.find(" 8 p_string"), 11, " 8\np_string");
    EXPECT_EQ(failureOf<Parameter>(ArchiveKind::Text, data), "input stream error");
}

TEST_F(WholeArchive, UndeclaredClassAndObjectIdsAreRefused) {
    const Indicator sum = CLOSE() + MA(CLOSE(), 2);
    const std::string text = saveArchive(ArchiveKind::Text, sum);
    // The left node's pointer: a new class, its id, then its key.
    const size_t key = text.find(" 11 qvx::IKData");
    ASSERT_NE(key, std::string::npos) << text;
    const size_t id = text.rfind(' ', key - 1) + 1;
    const int new_id = std::stoi(text.substr(id, key - id));
    for (int cid : {new_id + 1, new_id + 2, 99, 32767, -2, -32768}) {
        std::string data = text;
        data.replace(id, key - id, std::to_string(cid));
        EXPECT_TRUE(has(failureOf<Indicator>(ArchiveKind::Text, data),
                        "the archive gives a pointer the class id " + std::to_string(cid)))
            << cid;
    }
    // A new class whose key names a class the archive has declared already.
    std::string twice = text;
    twice.replace(key, 15, " 17 qvx::IndicatorImp");
    EXPECT_TRUE(has(failureOf<Indicator>(ArchiveKind::Text, twice),
                    "declares the class qvx::IndicatorImp a second time"));

    // The handle's class tracked: a pointer could then refer to the handle.
    ASSERT_EQ(text.find("serialization::archive 18 0 0 0 1 "), 3u);
    std::string tracked = text;
    tracked.replace(3, 33, "serialization::archive 18 1 0 0 1 ");
    EXPECT_TRUE(has(failureOf<Indicator>(ArchiveKind::Text, tracked),
                    "tracks the objects of a class that no pointer stands for"));

    // Object ids: in XML they are marked, so the test finds them.
    const std::string xml = saveArchive(ArchiveKind::Xml, sum);
    const size_t oid = xml.find("object_id=\"_1\"");
    ASSERT_NE(oid, std::string::npos);
    for (const char* bad : {"_3", "_99", "_4294967295"}) {
        std::string data = xml;
        data.replace(oid + 11, 2, bad);
        EXPECT_TRUE(has(failureOf<Indicator>(ArchiveKind::Xml, data),
                        std::string("the archive gives the object id ") + (bad + 1)))
            << bad;
    }
    // The same pointer's class id in the binary form (a 16-bit number before the key).
    const std::string bin = saveArchive(ArchiveKind::Binary, sum);
    const std::string bin_key = std::string("\x0b\0\0\0\0\0\0\0qvx::IKData", 19);
    const size_t at = bin.find(bin_key);
    ASSERT_NE(at, std::string::npos);
    std::string data = bin;
    data[at - 2] = char(new_id + 5);
    EXPECT_TRUE(has(failureOf<Indicator>(ArchiveKind::Binary, data),
                    "the archive gives a pointer the class id " + std::to_string(new_id + 5)));
}

// 20,000 mutated archives of two formulas, a block and a parameter set, text
// and binary, from a fixed seed (QVX_FUZZ_ROUNDS and QVX_FUZZ_SEED run it
// otherwise by hand): any byte may change, ids, counts and lengths
// included, or the data be cut or doubled. Every load ends in a result or a
// standard exception, and none takes more than 64 MB.
TEST_F(WholeArchive, MutatedArchivesFailCleanlyWithinBoundedMemory) {
    struct Subject {
        ArchiveKind kind;
        std::string data;
        std::function<std::string(const std::string&)> fails;
    };
    std::vector<Subject> subjects;
    for (ArchiveKind k : kStreamKinds) {
        auto f = [k](auto tag) {
            return [k](const std::string& d) { return failureOf<decltype(tag)>(k, d); };
        };
        subjects.push_back({k, saveArchive(k, formula()), f(Indicator())});
        // One node twice (object references) in a CONTEXT (a node it holds).
        const Indicator twice = MA(CLOSE(), 2);
        subjects.push_back({k, saveArchive(k, CONTEXT(twice + twice)), f(Indicator())});
        subjects.push_back({k, saveArchive(k, twoStocks()), f(Block())});
        subjects.push_back({k, saveArchive(k, everyParameterType()), f(Parameter())});
    }
    const std::vector<std::string> numbers{
        "-32768",     "-2",         "-1",  "0",  "1",  "2",           "3",
        "4",          "5",          "7",   "11", "17", "32767",       "65535",
        "1500000000", "4294967295", "nan", "x",  "",   "99999999999", "18446744073709551615"};
    const uint64_t wide[] = {0,          1,          2,           0x7f,       0xff,
                             0x7fff,     0x8000,     0xffff,      1500000000, 0xffffffff,
                             1ull << 40, 1ull << 62, ~uint64_t(0)};
    size_t round = 0;
    const Subject* s = nullptr;
    auto mutate = [&](std::mt19937_64& rng) {
        s = &subjects[round++ % subjects.size()];
        std::string data = s->data;
        for (int e = 1 + int(rng() % 3); e > 0; --e) {
            const size_t at = rng() % data.size();
            switch (rng() % 4) {
                case 0:  // a byte
                    data[at] = char(rng());
                    break;
                case 1:  // a number of the text form, or a wide value of the binary one
                    if (s->kind == ArchiveKind::Text) {
                        const size_t b = data.find_last_of(" \n", at) + 1;
                        const size_t end = std::min(data.find_first_of(" \n", at), data.size());
                        data.replace(b, end - b, numbers[rng() % numbers.size()]);
                    } else {
                        const uint64_t v = wide[rng() % std::size(wide)];
                        const size_t n =
                            std::min<size_t>(size_t(1) << (rng() % 4), data.size() - at);
                        std::memcpy(&data[at], &v, n);
                    }
                    break;
                case 2:  // a byte less or more
                    if (rng() % 2) {
                        data.erase(at, 1);
                    } else {
                        data.insert(at, 1, char(rng()));
                    }
                    break;
                default:  // a piece repeated
                    data.insert(at, data.substr(at, rng() % 64));
                    break;
            }
            if (data.empty()) data = "0";
        }
        if (rng() % 8 == 0) data.resize(rng() % data.size());
        return data;
    };
    const FuzzCounts n =
        mutationLoop(20000, 20251215, size_t(64) << 20, mutate,
                     [&](const std::string& data) { return s->fails(data).empty(); });
    EXPECT_EQ(n.over, 0u);
    EXPECT_LT(n.worst, size_t(64) << 20);
    EXPECT_EQ(n.loaded + n.failed + n.over, n.rounds);
    EXPECT_GT(n.failed, n.rounds / 2);
    std::cout << n.rounds << " mutated archives: " << n.loaded << " loaded, " << n.failed
              << " failed, most memory " << (n.worst >> 10) << " KiB\n";
}
