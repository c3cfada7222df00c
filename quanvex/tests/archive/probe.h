// Probe: an indicator node whose protected state the archive tests set
// directly (its class is registered in test_indicator_archives.cpp).
#pragma once

#include "archive_test_util.h"

#include "quanvex/indicator/IndicatorImp.h"

#include <memory>
#include <vector>

namespace qvx_test {

// A node whose state the tests set directly.
class Probe : public qvx::IndicatorImp {
public:
    Probe() : IndicatorImp("PROBE", 1) {}
    // Each inner vector is one result set and the first one's length sizes the buffer, so no later
    // one may be longer: {{1, 2}, {3, 4}} makes two results of two values, with 3 at position 0 of
    // result 1.
    void results(const std::vector<std::vector<double>>& r) {
        _readyBuffer(r.empty() ? 0 : r[0].size(), r.size());
        for (size_t i = 0; i < r.size(); ++i) {
            for (size_t j = 0; j < r[i].size(); ++j) _set(r[i][j], j, i);
        }
    }
    void kind(OPType t) { m_optype = t; }
    void children(qvx::IndicatorImpPtr l, qvx::IndicatorImpPtr r, qvx::IndicatorImpPtr t) {
        m_left = std::move(l);
        m_right = std::move(r);
        m_three = std::move(t);
    }
    // Changes the count alone and leaves the buffers as they are, so it can disagree with what
    // results() filled.
    void resultNumber(size_t n) { m_result_num = n; }
    void flags(bool v) {
        m_need_context = m_is_python_object = m_need_self_alike_compare = m_is_serial = v;
        m_need_calculate = m_param_changed = v;
    }
    // True only when all six flags equal v; a mixed state fails for both true and false.
    bool flagsAre(bool v) const {
        return m_need_context == v && m_is_python_object == v && m_need_self_alike_compare == v &&
               m_is_serial == v && m_need_calculate == v && m_param_changed == v;
    }

    // Probe adds no fields, so the base part is its whole archived state.
    template <class Archive>
    void serialize(Archive& ar, const unsigned int) {
        qvx::serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    }

protected:
    // Starts from the constructor's state; nothing set through the methods above is copied here.
    qvx::IndicatorImpPtr _clone() override { return std::make_shared<Probe>(); }
};

inline std::shared_ptr<Probe> probe(const std::vector<std::vector<double>>& r) {
    auto p = std::make_shared<Probe>();
    p->results(r);
    return p;
}

}  // namespace qvx_test

BOOST_CLASS_EXPORT_KEY2(qvx_test::Probe, "qvx_test::Probe")
