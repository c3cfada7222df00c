// Archives of the host values: Stock, Block, KQuery, KData and Datetime in
// the three archive kinds, their XML element names, and how each load
// rebuilds the value through the host.
#include "host_tree.h"

#include <cmath>
#include <cstring>

using namespace qvx;
using namespace qvx_test;

namespace {

using HostValueArchive = TwoStockMarket;

bool contains(const std::string& hay, const void* needle, size_t n) {
    return hay.find(std::string(static_cast<const char*>(needle), n)) != std::string::npos;
}

// Runs call, which must throw a qvx::exception whose text holds part.
template <typename Call>
void expectThrowContains(Call call, const std::string& part) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected one with: " << part;
    } catch (const qvx::exception& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

}  // namespace

TEST_F(HostValueArchive, StocksAndDatesRoundTripInEveryKind) {
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        EXPECT_EQ(roundTrip(k, a), a);
        EXPECT_TRUE(roundTrip(k, Stock()).isNull());
        // A stock the host does not know loads as the host's answer: null.
        EXPECT_TRUE(roundTrip(k, Stock("SZ", "000001")).isNull());
        for (const Datetime& d : {Datetime(2020, 1, 2), Datetime(2020, 1, 2, 9, 31, 5, 7, 8),
                                  Datetime(), Datetime::min(), Datetime::max()}) {
            EXPECT_EQ(roundTrip(k, d), d) << d;
        }
    }
}

TEST_F(HostValueArchive, BlocksKeepCategoryNameAndStocksOnly) {
    Block block("industry", "banks");
    block.add(b);
    block.add(a);
    block.setIndexStock(a);
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        Block got = roundTrip(k, block);
        EXPECT_EQ(got.category(), "industry");
        EXPECT_EQ(got.name(), "banks");
        EXPECT_EQ(got.getStockList(), block.getStockList());
        EXPECT_TRUE(got.getIndexStock().isNull());

        // An empty block leaves the target exactly as it was.
        Block target("kept", "as is");
        target.add(b);
        loadArchive(k, saveArchive(k, Block()), target);
        EXPECT_EQ(target.category(), "kept");
        EXPECT_EQ(target.name(), "as is");
        EXPECT_EQ(target.size(), 1u);

        // Stocks without a name are rebuilt.
        Block unnamed;
        unnamed.add(a);
        Block got2 = roundTrip(k, unnamed);
        EXPECT_EQ(got2.name(), "");
        EXPECT_EQ(got2.getStockList(), StockList{a});
    }
}

TEST_F(HostValueArchive, QueriesRebuildByTheirType) {
    const KQuery index(-3, Null<int64_t>(), KQuery::MIN5, KQuery::FORWARD, KQuery::INDEX);
    const KQuery date = KQueryByDate(Datetime(2020, 1, 3, 9, 31, 45), Datetime(2020, 2, 1),
                                     KQuery::WEEK, KQuery::BACKWARD);
    const KQuery open_date = KQueryByDate(Datetime(2020, 1, 3));
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        EXPECT_EQ(roundTrip(k, index), index);
        // Date queries travel as date numbers (minutes; seconds dropped) and
        // come back through KQueryByDate.
        EXPECT_EQ(roundTrip(k, date),
                  KQueryByDate(Datetime(2020, 1, 3, 9, 31), Datetime(2020, 2, 1), KQuery::WEEK,
                               KQuery::BACKWARD));
        EXPECT_EQ(roundTrip(k, open_date), open_date);
        EXPECT_TRUE(roundTrip(k, open_date).endDatetime().isNull());
        // A query of neither type writes its three names only; loading it
        // leaves the target query as it was.
        KQuery target(5, 9);
        loadArchive(k,
                    saveArchive(k, KQuery(1, 2, KQuery::DAY, KQuery::NO_RECOVER, KQuery::INVALID)),
                    target);
        EXPECT_EQ(target, KQuery(5, 9));
    }
    // Binary: start and end as eight raw little-endian bytes, signed for an
    // index query.
    const int64_t pair[2] = {-3, Null<int64_t>()};
    EXPECT_TRUE(contains(saveArchive(ArchiveKind::Binary, index), pair, sizeof(pair)));
    const uint64_t numbers[2] = {202001030931ULL, 202002010000ULL};
    EXPECT_TRUE(contains(saveArchive(ArchiveKind::Binary, date), numbers, sizeof(numbers)));
}

TEST_F(HostValueArchive, KDataIsBuiltAgainFromTheHostsData) {
    const KData k5 = a.getKData(KQueryByIndex(-5));
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        EXPECT_EQ(roundTrip(k, KData()), KData());
        const KData got = roundTrip(k, k5);
        EXPECT_EQ(got, k5);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got.back(), bars.back());
    }
    // The bars are those of the host when the archive is read.
    const std::string saved = saveArchive(ArchiveKind::Text, k5);
    KRecordList later =
        dayBars(Datetime(2020, 1, 2), 12, [](size_t i) { return 50.0 + double(i); });
    a.setKRecordList(KQuery::DAY, later);
    KData got;
    loadArchive(ArchiveKind::Text, saved, got);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), later.back());
}

// K data of a recover type the host does not compute: its archive loads
// (the stock and query come back, no bars), and the refusal comes when
// values would be computed from it.
TEST_F(HostValueArchive, AdjustedKDataLoadsAndIsRefusedWhenComputedOn) {
    const KQuery forward = KQueryByIndex(-5, Null<int64_t>(), KQuery::DAY, KQuery::FORWARD);
    const KData given(a, forward, KRecordList(bars.end() - 5, bars.end()), 5);
    for (ArchiveKind k : allKinds()) {
        SCOPED_TRACE(kindName(k));
        const KData got = roundTrip(k, given);
        EXPECT_EQ(got, given);
        EXPECT_EQ(got.getQuery().recoverType(), KQuery::FORWARD);
        EXPECT_TRUE(got.empty());
        expectThrowContains([&] { got.checkPrices(); }, "The recover type FORWARD is not computed");
        const Indicator ma = MA(CLOSE(), 2);
        expectThrowContains([&] { ma(got); }, "The recover type FORWARD is not computed");
        // Saved again, it reads back the same.
        EXPECT_EQ(roundTrip(k, got), given);
    }
    // Given bars are values, not computed: they stay usable.
    EXPECT_NO_THROW(given.checkPrices());
    EXPECT_EQ(MA(CLOSE(), 2)(given).size(), 5u);
}

// An archive written before adjusted K data loaded this way: MA(CLOSE(), 2)
// calculated on given bars of SH600000 under a FORWARD query, as the factor
// store keeps a formula (a text archive).
TEST_F(HostValueArchive, AFormulaStoredOnAdjustedKDataLoadsAndItsCalculationIsRefused) {
    const std::string stored = readFile(std::string(QVX_ARCHIVE_DATA_DIR) + "/forward_ma.txt");
    Indicator loaded;
    loadArchive(ArchiveKind::Text, stored, loaded);
    EXPECT_EQ(loaded.name(), "MA");
    EXPECT_EQ(loaded.formula(), "MA(CLOSE())");
    // The stored values stand, as for any loaded indicator.
    ASSERT_EQ(loaded.size(), 5u);
    EXPECT_TRUE(std::isnan(loaded.get(0)));
    EXPECT_DOUBLE_EQ(loaded.get(1), 10.75);
    EXPECT_DOUBLE_EQ(loaded.get(4), 13.75);
    const KData context = loaded.getContext();
    EXPECT_EQ(context.getStock(), a);
    EXPECT_EQ(context.getQuery().recoverType(), KQuery::FORWARD);
    // It can be inspected and saved again as it was read.
    EXPECT_EQ(saveArchive(ArchiveKind::Text, loaded), stored);
    // Calculating it again, on its own K data or on a copy of it, is refused.
    expectThrowContains([&] { loaded.setContext(context); },
                        "The recover type FORWARD is not computed");
    Indicator copy = loaded.clone();
    expectThrowContains([&] { copy(context); }, "The recover type FORWARD is not computed");
    // On K data without recovery it calculates.
    const Indicator fresh = loaded.clone()(a.getKData(KQueryByIndex(-4)));
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_DOUBLE_EQ(fresh.get(3), (bars[8].closePrice + bars[9].closePrice) / 2);
}

TEST_F(HostValueArchive, XmlElementsAreNamedAsTheMembers) {
    Block block("c", "n");
    block.add(a);
    const XmlNode blk = parseXml(saveArchive(ArchiveKind::Xml, block)).child("item");
    EXPECT_EQ(blk.childNames(), (std::vector<std::string>{"category", "name", "stock_list"}));
    EXPECT_EQ(blk.child("stock_list").childNames(),
              (std::vector<std::string>{"count", "item_version", "item"}));
    EXPECT_EQ(blk.child("stock_list").child("item").childNames(),
              std::vector<std::string>{"market_code"});
    EXPECT_EQ(blk.child("stock_list").child("item").child("market_code").text, "SH600000");

    const XmlNode kd =
        parseXml(saveArchive(ArchiveKind::Xml, a.getKData(KQueryByIndex(-5)))).child("item");
    EXPECT_EQ(kd.childNames(), (std::vector<std::string>{"stock", "query"}));
    EXPECT_EQ(kd.child("query").childNames(),
              (std::vector<std::string>{"queryType", "kType", "recoverType", "start", "end"}));
    EXPECT_EQ(kd.child("query").child("start").text, "-5");

    const XmlNode bad =
        parseXml(saveArchive(ArchiveKind::Xml,
                             KQuery(0, 1, KQuery::DAY, KQuery::NO_RECOVER, KQuery::INVALID)))
            .child("item");
    EXPECT_EQ(bad.childNames(), (std::vector<std::string>{"queryType", "kType", "recoverType"}));

    const XmlNode dt =
        parseXml(saveArchive(ArchiveKind::Xml, Datetime(2020, 1, 2, 9, 31))).child("item");
    EXPECT_EQ(dt.childNames(), std::vector<std::string>{"datetime"});
    EXPECT_EQ(dt.child("datetime").text, Datetime(2020, 1, 2, 9, 31).str());
}
