// The frame shared by the fixed-start indicators: the input's discard, the
// context to recompute on, and the recomputed series laid back onto the
// input's dates. The class supplies the recomputation.
#pragma once

#include "quanvex/indicator/IndicatorFunctions.h"

namespace qvx {

// recompute(k, ind) gives ind calculated over k's stock from the class's fixed
// start to the end of k, in k's K type and recover type.
template <typename Self, typename Recompute>
void calculateFixedStart(Self& self, const Indicator& ind, const Recompute& recompute) {
    const size_t total = ind.size();
    self.m_discard = ind.discard();
    if (self.m_discard >= total) {
        self.m_discard = total;
        return;
    }
    KData k = self.m_context;
    if (k == KData()) k = ind.getContext();
    if (k.empty()) {
        // Nothing to recompute on: the input's values as they are.
        const double* v = ind.data(0);
        for (size_t i = 0; i < total; ++i) self._set(v[i], i, 0);
        return;
    }
    Indicator x = ALIGN(ind.getDatetimeList(), true)(recompute(k, ind));
    self.swap(x.getImp().get(), 0, 0);
    self.updateDiscard(true);
}

}  // namespace qvx
