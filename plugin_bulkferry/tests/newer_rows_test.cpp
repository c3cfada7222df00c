// The walks of NewerRows over long lists, which go in pieces at once: the
// repeated dates and the survey must be those of one walk in input order,
// wherever the pieces meet. Without a server.
#include "KDataRows.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace qvx;

using Rows = NewerRows<KRecord, ChKLineRow, bool (*)(const KRecord&, ChKLineRow&)>;

const Datetime kStart(2015, 1, 5, 9, 31);

// n one-minute records from kStart, ascending.
KRecordList minutes(size_t n) {
    KRecordList records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        records.emplace_back(kStart + Minutes(int64_t(i)), 10.0, 10.5, 9.5, 10.2, 1000.0, 100.0);
    }
    return records;
}

uint32_t secondsAt(size_t minute) {
    uint32_t s = 0;
    toChSeconds(kStart + Minutes(int64_t(minute)), s);
    return s;
}

struct WalkCase {
    const char* name;
    size_t records;
    // Sets the minute of some records.
    std::function<void(KRecordList&)> edit;
    // Records up to this minute are stored already; 0: none.
    size_t storedUpTo;
    size_t repeatedMinute;
    size_t copies;  // copies of the repeated date; 0: none repeated
    size_t rows;    // rows to store
    // Dates out of order without a repeat.
    bool unordered = false;
};

void setMinute(KRecordList& records, size_t i, size_t minute) {
    records[i].datetime = kStart + Minutes(int64_t(minute));
}

TEST(NewerRowsWalk, RepeatsAndSurveyWhereThePiecesMeet) {
    // 1,000,000 records are walked in four pieces of 250,000, 500,000 in two.
    auto same = [](KRecordList&) {};
    const WalkCase cases[] = {
        {"ascending, four pieces", 1000000, same, 0, 0, 0, 1000000},
        {"repeat across the first seam", 1000000,
         [](KRecordList& r) { setMinute(r, 250000, 249999); }, 0, 249999, 2, 999999},
        {"repeat across the last seam", 1000000,
         [](KRecordList& r) { setMinute(r, 750000, 749999); }, 0, 749999, 2, 999999},
        {"later piece repeats an early date", 500000,
         [](KRecordList& r) { setMinute(r, 250000, 10); }, 0, 10, 2, 499999},
        {"repeat inside a piece", 500000, [](KRecordList& r) { setMinute(r, 100, 99); }, 0, 99, 2,
         499999},
        {"two dates swapped at a seam, none repeated", 1000000,
         [](KRecordList& r) {
             setMinute(r, 249999, 250000);
             setMinute(r, 250000, 249999);
         },
         0, 0, 0, 1000000, true},
        // The second piece holds only stored dates: the seam that counts is
        // the one between the first and the third.
        {"repeat over a piece of stored dates", 1000000,
         [](KRecordList& r) {
             for (size_t i = 0; i < 250000; ++i) setMinute(r, i, 300000 + i);
             for (size_t i = 250000; i < 500000; ++i) setMinute(r, i, i - 250000);
             for (size_t i = 500000; i < r.size(); ++i) setMinute(r, i, 300000 + i - 250001);
         },
         299999, 549999, 2, 749999},
        {"older pieces passed over", 1000000, same, 599999, 0, 0, 400000},
        {"a stored date given again is passed over", 1000000,
         [](KRecordList& r) { setMinute(r, 800000, 100); }, 599999, 0, 0, 399999},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        KRecordList records = minutes(c.records);
        c.edit(records);
        const Datetime last =
            c.storedUpTo == 0 ? Datetime() : kStart + Minutes(int64_t(c.storedUpTo));
        // The first survey sees whether any date can repeat.
        EXPECT_EQ(Rows(records, last, toChKLineRow).survey().ascending,
                  c.copies == 0 && !c.unordered);
        Rows rows(records, last, toChKLineRow);
        const auto repeats = rows.dropRepeatedDates();
        if (c.copies == 0) {
            EXPECT_TRUE(repeats.empty());
        } else {
            ASSERT_EQ(repeats.size(), 1u);
            EXPECT_EQ(repeats[0].date, secondsAt(c.repeatedMinute));
            EXPECT_EQ(repeats[0].copies, c.copies);
        }
        const auto survey = rows.survey();
        EXPECT_EQ(survey.rows, c.rows);
        EXPECT_EQ(survey.refused, 0u);
        // The rows handed out are those the survey counted.
        std::vector<ChKLineRow> batch;
        size_t handed = 0;
        while (rows.next(batch)) handed += batch.size();
        EXPECT_EQ(handed, c.rows);
    }
}

}  // namespace
