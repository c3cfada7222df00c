// IndicatorAggImp: the base of the aggregation indicators. It calculates its
// reference indicator on finer bars of the context's stock (parameter
// "ktype", by default one-minute bars), groups those bars per context bar, or
// per window of the last "unit" context bars, and lets the leaf's
// sub_calculate turn each group's reference values into one value.
#pragma once

#include "DateGroups.h"
#include "quanvex/serialization/Access.h"

#include "quanvex/indicator/IndicatorImp.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace qvx {

class IndicatorAggImp : public IndicatorImp {
public:
    using DateGroup = qvx::DateGroup;

    // Only for loading an archive: the host's default base, no reference, no
    // parameter (the archive brings them).
    IndicatorAggImp();
    explicit IndicatorAggImp(const std::string& name);
    // Holds a clone of ref, so the caller's indicator is never rebound.
    IndicatorAggImp(const std::string& name, const Indicator& ref);
    ~IndicatorAggImp() override;

    // "NAME(reference formula)[ktype=...]".
    std::string formula() const override;

    bool supportIncrementCalculate() const override { return true; }
    // The fewest old bars an increment can continue from: unit - 1.
    size_t min_increment_start() const override;

    // Alike when other is an aggregation whose reference is alike.
    bool selfAlike(const IndicatorImp& other) const noexcept override;
    // The reference's nodes: it is calculated on another K type.
    void getSeparateKTypeLeafSubNodes(std::vector<IndicatorImpPtr>& nodes) const override;

    // The leaf's check of its own parameters; throws to refuse a value.
    virtual void sub_checkParam(const std::string& name) const;
    // Writes result result_index for the groups from start on, from the
    // reference's result of the same index. The base computes nothing.
    virtual void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups,
                               size_t start, size_t result_index);

protected:
    // "unit" must be above 0 and "ktype" a K-line type (in any case); other
    // names go to sub_checkParam.
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    void _increment_calculate(const Indicator& data, size_t start_pos) override;
    IndicatorImpPtr _clone() override;

    // Before the kernels index the reference: it has a value of each of its
    // results at every bar of the groups, and this indicator a result buffer
    // of one slot per group for each of them; otherwise a qvx::exception.
    void checkGroupsFit(const std::vector<DateGroup>& groups) const;

    // The dates of the reference's values, one per value (the sampling
    // leaves read the time of day of each bar); a qvx::exception when the
    // reference has not as many dates as values.
    DatetimeList referenceDates(const Indicator& ref) const;

    // The result buffer result_index, written by the kernels.
    double* resultData(size_t result_index);

    // Every bar of a group counts.
    struct AllBars {
        bool operator()(size_t) const { return true; }
    };
    // The frame of the kernels that fold the valid (non-NaN) reference
    // values of a group: for every group from start, a fresh copy of fold
    // takes (add) the values of result result_index at the group's bars that
    // keep admits, in series order, and its value() is written when it took
    // any; other groups keep what they held.
    template <typename Fold, typename Keep = AllBars>
    void foldValues(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                    size_t result_index, const Fold& fold, const Keep& keep = Keep()) {
        const double* src = ref.data(result_index);
        double* dst = resultData(result_index);
        forEachGroup(groups, start, [&](const DateGroup& g, size_t i) {
            if (g.count == 0 || g.first > g.last) return;
            Fold f = fold;
            bool any = false;
            for (size_t j = g.first; j <= g.last; ++j) {
                if (std::isnan(src[j]) || !keep(j)) continue;
                f.add(src[j]);
                any = true;
            }
            if (any) dst[i] = f.value();
        });
    }
    // The mean of the group's valid values and, in k, their number (0: none).
    static double validMean(const double* src, const DateGroup& g, size_t& k);

    // A new Leaf made by its default constructor, holding a clone of this
    // reference.
    template <typename Leaf>
    std::shared_ptr<Leaf> cloneLeaf() const {
        auto p = std::make_shared<Leaf>();
        static_cast<IndicatorAggImp&>(*p).m_ref_ind = m_ref_ind.clone();
        return p;
    }

    Indicator m_ref_ind;
    bool m_need_align = true;

private:
    void setDefaultParams();
    // Binds the reference to the finer bars and readies the buffers; the
    // groups of every context bar, or none when there is nothing to group.
    std::vector<DateGroup> _prepareDateGroups(size_t start);
    std::vector<DateGroup> _buildDateGroups(const KData& fine, const DatetimeList& contextDates,
                                            const KQuery::KType& ktype, int unit) const;
    // In an incremental step: the first context bar whose finer bars differ
    // between the last calculation's finer K data and this one's (every bar
    // when they are not of one stock, type and recover type), or whose
    // reference values changed (the reference's changedFrom()), or the
    // number of context bars when none does.
    size_t firstChangedBar(const KData& oldFine, const KData& newFine) const;
    // Passes each result through ALIGN on the context's dates.
    void alignResults();

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
