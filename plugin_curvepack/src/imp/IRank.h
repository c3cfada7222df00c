// IRank ("RANK"): the place of the context's stock within a block of stocks,
// ranked by their scores for the input formula, on every bar of the context.
// The host's multi-factor engine does the ranking; its result is the same for
// every stock of the block, so it is kept in the rank result cache
// (RankFactorCache.h) and the ranks of the block's other stocks reuse it.
//
// A rank calculated again (a kept object given re-read K data: a rank has no
// incremental step) takes an engine from the cache only while the K data the
// engine read holds what it held (RankBarsStamp): the bars kept in memory by
// their version (Stock::barsVersion), those a driver reads by XXH64 of every
// bar the engine reads: of every stock of the block, of the ranked type over
// the whole date query and of every K type the formula reads ("ktype" of its
// nodes: an aggregation's finer bars, a group's periods) over whole periods
// of that span (of a stock of the block, the whole periods around its own
// bars), and the dates of the stock it ranks on. The bars are hashed as the
// engine reads them (the other types' as the formula's nodes hold them), so
// a cold rank reads them once; a look-up reads them again once, in one read
// of the whole block per type. So a corrected bar of any date of any stock
// of the block, or a finer bar alone, gives a new engine, and a change to no
// bar the engine read keeps it. A parent continuing from a rank's values (MA
// of a rank) starts over after every calculation of it (m_reads_other_bars).
//
// Parameters: "block" (Block, empty), "mode" (int 0..5, 0), "market"
// (string, "SH": its trading calendar and index stock are used) and
// "fill_null" (bool, true: passed to ALIGN when the values are laid onto the
// context's dates). With n the stocks scored on a date and k the 0-based
// place of the stock among them (highest score first), the modes give:
// 0 the 1-based place (k + 1), 1 the place from the end (n - k), 2 and 3 the
// same as percentages of n, 4 and 5 as fractions of n. A stock without a
// score on a date gets NaN there.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/indicator/IndicatorImp.h"
#include "quanvex/serialization/Access.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

// Where the bytes of a rank cache key go, in order: XXH64's state when the
// key is made, or a list when a test reads them back.
class RankKeySink {
public:
    virtual void feed(const void* bytes, size_t n) = 0;

protected:
    ~RankKeySink() = default;
};

class IRank : public IndicatorImp {
public:
    // Sets the defaults through the parameter checks, but for "market":
    // its default "SH" is checked when a calculation uses it, so a rank is
    // made on a host that knows no market "SH".
    IRank();
    ~IRank() override;

    // The cache key of this rank's engine: XXH64 (seed 0) of the bytes that
    // _feedRankCacheKey gives for the date query built from the trading
    // calendar, the upper-cased market and the context-free formula. False
    // when the hash state cannot be made; the rank then works uncached.
    bool _rankCacheKey(const KQuery& query, const std::string& market, const Indicator& formula,
                       uint64_t& key) const;
    // The key's bytes, each number little-endian: KQuery::hash of the
    // query (8), Block::strongHash of "block" (8), "mode" (4), the market's
    // characters, "fill_null" (1), then the formula's tree from its root
    // with tag 0 (_hashIndicatorTree). The context's stock is not part of it.
    void _feedRankCacheKey(RankKeySink& sink, const KQuery& query, const std::string& market,
                           const Indicator& formula) const;
    // For a node that is not null: the tag, the node's originId (8), its name
    // and its parameters in name order (see below), then the trees of its
    // indicator parameters in name order with tag 0, of its left node with
    // tag 1, its right node with tag 2 and its third node with tag 3. A null
    // node feeds nothing, not even its tag.
    //
    // The name and the parameters follow the originId because a clone keeps
    // its original's originId: a clone of MA(5) set to n = 10 must not share
    // MA(5)'s engine. They are fed as: the name's length (4) and characters;
    // the number of parameters (4); per parameter its name's length (4) and
    // characters, a type byte and the value (see the source for the forms).
    static void _hashIndicatorTree(RankKeySink& state, const IndicatorImp* node, uint8_t tag);

    // The rank of every context's stock, in one pass: the trading calendar,
    // the cache key and the engine are worked out once for all contexts of
    // the first one's query, then the contexts are calculated on the global
    // pool, each as clone() then setContext(k) would. Values and warnings are
    // those of one calculation per context.
    std::vector<IndicatorImpPtr> calculateEach(const std::vector<KData>& contexts,
                                               bool parallel) override;

protected:
    // "mode" must be 0..5 and "market" a market the host knows (as stored,
    // not upper-cased); other names pass.
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& ind) override;
    IndicatorImpPtr _clone() override;

private:
    // What a calculation shares with every other context of the same query:
    // the calendar's market, the engine and its dates (IRank.cpp).
    struct Plan;
    // The plan for contexts of the query and the formula given as input.
    Plan makePlan(const KQuery& query, const Indicator& formula) const;
    // The "block" parameter, read in place: blocks can hold thousands of
    // stocks, and every rank of the block reads it.
    const Block& blockParam() const;
    // Result and discard for a rank that cannot be calculated: size NaN.
    void allNaN(size_t size);
    // While calculateEach binds this clone to one of its contexts: the plan
    // made once for all of them (null otherwise).
    const Plan* m_sharedPlan = nullptr;

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
