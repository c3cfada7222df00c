// IndicatorGroupImp: the base of the group indicators. It calculates its
// reference indicator on its own context, cuts the context into groups, one
// per bar of the coarser K type "ktype" (by default days), and lets the
// leaf's sub_calculate write a running value of the reference within each
// group, starting afresh in every group.
//
// Kept objects given K data that extends the last (the host's incremental
// step) continue from the first context bar whose group changed: the groups
// are built anew over the whole context each time and set against those of
// the last calculation, so a coarse bar that came, went or moved under
// unchanged context bars (a day bar stored after the day's minute bars, or
// removed) is seen as well as the newest bars; and from the first position
// whose reference value changed (the reference's changedFrom()).
#pragma once

#include "DateGroups.h"
#include "quanvex/serialization/Access.h"

#include "quanvex/indicator/IndicatorImp.h"

#include <memory>
#include <string>
#include <vector>

namespace qvx {

class IndicatorGroupImp : public IndicatorImp {
public:
    using DateGroup = qvx::DateGroup;

    explicit IndicatorGroupImp(const std::string& name);
    // Holds a clone of ref, so the caller's indicator is never rebound.
    IndicatorGroupImp(const std::string& name, const Indicator& ref);
    ~IndicatorGroupImp() override;

    // "NAME(reference formula)[ktype=...]".
    std::string formula() const override;

    bool supportIncrementCalculate() const override { return true; }
    size_t min_increment_start() const override { return 1; }

    // Alike when other is a group indicator whose reference is alike.
    bool selfAlike(const IndicatorImp& other) const noexcept override;
    // The reference's nodes.
    void getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const override;

    // The leaf's check of its own parameters: none here.
    virtual void sub_checkParam(const std::string& name) const;
    // Writes result result_index at the context positions of the groups from
    // the group index start on, from the reference's result of the same index.
    virtual void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index) = 0;

protected:
    // "ktype" must be a K-line type (in any case); other names go to
    // sub_checkParam.
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    void _increment_calculate(const Indicator& data, size_t start_pos) override;

    // The result buffer result_index, written by the kernels.
    double* resultData(size_t result_index);

    // Where a group's running value starts: at the group's first bar, or at
    // its first valid (non-NaN) reference value (its first bar when it has none).
    enum class From { FirstBar, FirstValue };
    // Where the running value is written: at every bar from the start, or
    // only at the bars whose reference value is valid.
    enum class At { EveryBar, ValidBars };

    // The position of the group's first valid value; its first bar when it
    // has none. The running values start there.
    static size_t firstValue(const double* src, const DateGroup& g);

    // The frame of the fixed leaves: for every group with bars from the group
    // index start on, a fresh copy of state takes each valid reference value
    // of result result_index (add) and its value() is written at the bars of
    // the group, as from and at say. Positions before the start bar, and the
    // ones at leaves alone, keep what they held.
    template <typename State>
    void runningValues(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index, From from, At at, const State& state) {
        const double* src = ref.data(result_index);
        double* dst = resultData(result_index);
        forEachGroup(groups, start, [=](const DateGroup& g, size_t) {
            if (g.count == 0 || g.first > g.last) return;
            State s = state;
            for (size_t j = from == From::FirstBar ? g.first : firstValue(src, g); j <= g.last;
                 ++j) {
                const double x = src[j];
                if (x == x) {
                    s.add(x);
                } else if (at == At::ValidBars) {
                    continue;
                }
                dst[j] = s.value();
            }
        });
    }

    // A new Leaf made by its default constructor, holding a clone of this
    // reference.
    template <typename Leaf>
    std::shared_ptr<Leaf> cloneLeaf() const {
        auto p = std::make_shared<Leaf>();
        auto& base = static_cast<IndicatorGroupImp&>(*p);
        base.m_ref_ind = m_ref_ind.clone();
        // The clone holds this one's values: it continues from its groups.
        base.m_groups = m_groups;
        base.m_haveGroups = m_haveGroups;
        return p;
    }

    Indicator m_ref_ind;

private:
    // Binds the reference to the context, readies the buffers of a full
    // calculation and fills the groups (none when there is nothing to group).
    void _prepareDateGroups(size_t start, std::vector<DateGroup>& groups);
    std::vector<DateGroup> _buildDateGroups(const KData& context, const DatetimeList& coarseDates,
                                            const KQuery::KType& ktype) const;
    // The first context position whose group differs between the last
    // calculation's groups and these: a group that came, went, or holds
    // other bars (SIZE_MAX when none differs).
    size_t firstChangedPosition(const std::vector<DateGroup>& groups) const;

    // The groups of the last calculation, over its context, while they are
    // known (not archived: a loaded object starts from a full calculation).
    std::vector<DateGroup> m_groups;
    bool m_haveGroups = false;

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
