// The host's indicator functions. Functions that take an input come in two
// forms: MA(n) makes an operator that is applied later (MA(n)(ind)), MA(ind, n)
// applies it at once. Functions of K data (CLOSE, HSL, ...) make a leaf that
// is bound later (CLOSE()(kdata)), or bound at once (HSL(kdata)).
#pragma once

#include "quanvex/indicator/Indicator.h"

#include <cstdint>

namespace qvx {

// Given values, context-free (see IPriceList): with their dates, without, or
// none at all (then set the parameters "data" and "align_date_list"). The
// first `discard` values count as missing.
QVX_API Indicator PRICELIST(const PriceList& values, const DatetimeList& dates, size_t discard = 0);
QVX_API Indicator PRICELIST(const PriceList& values, size_t discard = 0);
QVX_API Indicator PRICELIST();

// One value per date of `dates`, applied with the call operator: ALIGN(d)(x).
// See IAlign for the rule; the discard is the number of leading NaNs.
QVX_API Indicator ALIGN(const DatetimeList& dates, bool fill_null = true);

// Positions [start, end) of the input; result_index -1 keeps every result.
QVX_API Indicator SLICE(int64_t start, int64_t end, int result_index = -1);

// A constant over the bars of the K data it is bound to (or the positions of
// its input); the first `discard` positions are NaN.
QVX_API Indicator CVAL(double value = 0.0, size_t discard = 0);

// The quantile of an ascending list, interpolated linearly between the two
// nearest ranks (position quantile * (n - 1)); NaN for an empty list.
QVX_API double get_quantile(const std::vector<double>& sorted, double quantile);

// Parts of the bars of the context.
QVX_API Indicator KDATA();
QVX_API Indicator CLOSE();
QVX_API Indicator OPEN();
QVX_API Indicator HIGH();
QVX_API Indicator LOW();
QVX_API Indicator AMO();
QVX_API Indicator VOL();
QVX_API Indicator KDATA(const KData& k);
QVX_API Indicator CLOSE(const KData& k);
QVX_API Indicator OPEN(const KData& k);
QVX_API Indicator HIGH(const KData& k);
QVX_API Indicator LOW(const KData& k);
QVX_API Indicator AMO(const KData& k);
QVX_API Indicator VOL(const KData& k);

// Moving average over n values (n >= 1); with an indicator as n, the window
// at each position is that indicator's value there.
QVX_API Indicator MA(int n = 22);
QVX_API Indicator MA(const Indicator& ind, int n = 22);
QVX_API Indicator MA(const Indicator& ind, const Indicator& n);

// Running maximum drawdown in percent: the largest (peak - x) / peak * 100
// over everything up to each position (n 0) or over its last n positions.
// NaN values are gaps, as a missing bar is: they set no peak and no trough,
// so each figure is the drawdown of the valued points alone (a fall hidden
// in a gap does not count) and with n 0 a gap carries the figure before it.
// Positions before the first value, and windows without any, are NaN. A
// peak at or below 0 counts as no drawdown.
QVX_API Indicator MDD(int n = 0);
QVX_API Indicator MDD(const Indicator& ind, int n = 0);

// Rate of change over n positions, as a fraction (n >= 1).
QVX_API Indicator ROCP(int n = 10);
QVX_API Indicator ROCP(const Indicator& ind, int n = 10);

// Sample standard deviation over n values (n >= 2), or over everything so far
// (n 0).
QVX_API Indicator STDEV(int n = 10);
QVX_API Indicator STDEV(const Indicator& ind, int n = 10);

// The ten-year bond rate in percent at each date, default_val where the host
// has none.
QVX_API Indicator ZHBOND10(const DatetimeList& dates, double default_val = 4.0);

// A finance figure of the stock per bar (see IFinance); parameter "dynamic".
QVX_API Indicator FINANCE(int field);

// Turnover (a fraction), total shares and circulating shares per bar.
QVX_API Indicator HSL();
QVX_API Indicator HSL(const KData& k);
QVX_API Indicator ZONGGUBEN();
QVX_API Indicator ZONGGUBEN(const KData& k);
QVX_API Indicator LIUTONGPAN();
QVX_API Indicator LIUTONGPAN(const KData& k);

// A formula bound to the stock of its own context (see IContext), and the
// test for one.
QVX_API Indicator CONTEXT(const Indicator& ind);
QVX_API bool is_standalone_context(const Indicator& ind);

}  // namespace qvx
