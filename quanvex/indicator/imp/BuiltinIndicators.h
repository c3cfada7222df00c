// The host's own indicator classes behind the functions of
// quanvex/indicator/IndicatorFunctions.h (PRICELIST and CONTEXT have headers
// of their own). Each class is named as its function and keeps its settings
// in parameters, so that a clone or an archive carries them.
#pragma once

#include "quanvex/indicator/IndicatorImp.h"

namespace qvx {

// ALIGN: one value per date of "align_date_list", for every result of the
// input. Date t_j takes the input's last value dated at or before t_j; with
// "fill_null" only a value dated after t_{j-1} counts (else NaN), without it
// the last value carries on. An input without dates (or with a date count
// other than its length) is laid on the dates from the tail, NaN in front.
// Minute values on end-of-day dates so give each day's last value.
//
// The factor store and the views align a stock to its market's calendar,
// which holds every date the stock trades on. There "a value dated after
// t_{j-1}" is "a value dated t_j", so their reading follows: with fill_null
// NaN where the input has no value at the date, without it the last earlier
// value.
class QVX_API IAlign : public IndicatorImp {
public:
    IAlign();
    DatetimeList alignDates() const { return getParam<DatetimeList>("align_date_list"); }

protected:
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// SLICE: positions ["start", "end") of the input, counted from the end when
// negative and clamped to it; "result_index" -1 keeps every result, else that
// one alone.
class QVX_API ISlice : public IndicatorImp {
public:
    ISlice();
    // The input's dates cut like the values (empty when they do not match).
    DatetimeList sliceDates(const DatetimeList& input_dates) const;

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // [first, last) of a series of n values.
    void range(size_t n, size_t& first, size_t& last) const;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// CVAL: "value" at every bar of the context (as a leaf) or every position of
// the input (as an operator); the first "discard" positions are NaN.
class QVX_API ICval : public IndicatorImp {
public:
    ICval();

protected:
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// CLOSE, OPEN, HIGH, LOW, AMO (amount), VOL (volume) of the context bars, and
// KDATA, all six as results 0 to 5 ("kpart" names the part).
class QVX_API IKData : public IndicatorImp {
public:
    explicit IKData(const std::string& kpart = "KDATA");
    bool supportIncrementCalculate() const override { return true; }

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    void _increment_calculate(const Indicator& data, size_t start_pos) override;
    IndicatorImpPtr _clone() override;

private:
    void fill(size_t from);

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// MA: the mean of the last "n" values of the input (NaN while the window holds
// a NaN). O(n) over the series: a running sum that is summed afresh every
// kResumPeriod positions, so long series do not drift; the positions where it
// is summed afresh are fixed, so an incremental calculation repeats the full
// one exactly. With the indicator parameter "n" the window follows that
// indicator's value at each position.
class QVX_API IMa : public IndicatorImp {
public:
    static constexpr size_t kResumPeriod = 1024;

    IMa();
    bool supportIncrementCalculate() const override { return true; }

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    void _dyn_run_one_step(const Indicator& ind, size_t curPos, size_t step) override;
    void _increment_calculate(const Indicator& data, size_t start_pos) override;
    IndicatorImpPtr _clone() override;

private:
    void run(const Indicator& data, size_t from);

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// MDD: the running maximum drawdown in percent, (peak - x) / peak * 100 over
// the values so far ("n" 0) or over the last "n" positions; NaN values are
// gaps that carry the figure before them (see MDD in IndicatorFunctions.h),
// and a peak at or below 0 counts as no drawdown.
class QVX_API IMdd : public IndicatorImp {
public:
    IMdd();

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// ROCP: (x[i] - x[i - n]) / x[i - n], a fraction.
class QVX_API IRocp : public IndicatorImp {
public:
    IRocp();

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// STDEV: the sample standard deviation (divisor n - 1) of the last "n" values
// (NaN while the window holds a NaN), or with "n" 0 of all values so far,
// NaN values skipped; NaN below two values.
class QVX_API IStdev : public IndicatorImp {
public:
    IStdev();

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// ZHBOND10: the ten-year bond rate in percent in effect at each date (the last
// rate of StockManager::getZhBond10List dated at or before it), "default"
// where there is none. The dates are the context's bars when there is a
// context, else "align_date_list".
class QVX_API IZhBond10 : public IndicatorImp {
public:
    IZhBond10();

protected:
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// FINANCE: figure "field" of the stock's finance reports (Stock::
// getHistoryFinance) in effect at each bar: the last report published (its
// fileDate) at or before the bar; NaN before the first report or for a field
// the report does not have. With "dynamic" the figure is annualised by the
// months the report covers (times 12 / the month of its reportDate), as a
// dynamic P/E uses a partial-year EPS. Field 0 is the earnings per share and
// field 3 the book value per share in the host's report layout.
class QVX_API IFinance : public IndicatorImp {
public:
    IFinance();

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// ZONGGUBEN (total shares), LIUTONGPAN (circulating shares) and HSL (turnover:
// the bar's volume / the circulating shares, a fraction) from the stock's
// weight records: the last record at or before the bar that carries a share
// count (a record with 0 leaves the count unchanged). Share counts and bar
// volumes are in the same unit in this host. NaN before the first count, and
// HSL also where the circulating count is 0. "kind" names the figure.
class QVX_API IShares : public IndicatorImp {
public:
    explicit IShares(const std::string& kind = "ZONGGUBEN");

protected:
    void _checkParam(const std::string& name) const override;
    void _calculate(const Indicator& data) override;
    IndicatorImpPtr _clone() override;

private:
    // The archive body (the host's indicator exports).
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

}  // namespace qvx
