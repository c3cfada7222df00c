// Filling stored values into an indicator (setIndicatorData).
#include "quanvex/indicator/IndicatorData.h"

#include "quanvex/indicator/IndicatorFunctions.h"
#include "quanvex/indicator/imp/IPriceList.h"

#include <algorithm>
#include <utility>

namespace qvx {

void setIndicatorData(Indicator& ind, const Stock& stock, const KQuery& query,
                      const DatetimeList& date_list, const PriceList& value_list) {
    QVX_ASSERT(date_list.size() == value_list.size());
    // An empty handle or a PRICELIST becomes a fresh PRICELIST that keeps the old name and holds
    // the values as parameters. Another kind of indicator keeps its parameters and only has its
    // buffer overwritten below.
    if (!ind.getImp() || dynamic_cast<const IPriceList*>(ind.getImp().get())) {
        const std::string name = ind.getImp() ? ind.name() : std::string();
        ind = PRICELIST();
        if (!name.empty()) ind.name(name);
        ind.setParam<DatetimeList>("align_date_list", date_list);
        ind.setParam<PriceList>("data", value_list);
    }
    // The records carry dates alone; they give the context one bar for each value.
    KRecordList records;
    records.reserve(date_list.size());
    for (const Datetime& d : date_list) records.emplace_back(d);
    const KData k(stock, query, std::move(records));

    IndicatorImp& imp = *ind.getImp();
    imp._readyBuffer(value_list.size(), 1);
    if (imp.m_context != k) {
        imp.m_old_context = imp.m_context;
        imp.m_context = k;
    }
    // The values are written straight into the buffer, so a calculation must not be pending that
    // would replace them.
    imp.m_need_calculate = false;
    std::copy(value_list.begin(), value_list.end(), imp.m_pBuffer[0]->data());
    imp.updateDiscard(false);
}

}  // namespace qvx
