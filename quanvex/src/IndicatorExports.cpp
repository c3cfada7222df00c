// The host's indicator classes in the archives: their bodies and their export
// keys ("qvx::" and the class name), registered for the six archive kinds
// while the host library is loaded. Each class keeps its settings in its
// parameters, so its body is its IndicatorImp part; CONTEXT adds the
// indicator it wraps.
#include "quanvex/serialization/Archives.h"
#include "quanvex/serialization/IndicatorArchive.h"

#include "quanvex/indicator/imp/BuiltinIndicators.h"
#include "quanvex/indicator/imp/IContext.h"
#include "quanvex/indicator/imp/IPriceList.h"

namespace qvx {

namespace serialization {
char indicatorLoadTrailKey = 0;

size_t& indicatorNesting() {
    thread_local size_t depth = 0;
    return depth;
}
}  // namespace serialization

#define QVX_SERIALIZE_AS_BASE(cls)                                             \
    template <class Archive>                                                   \
    void cls::serialize(Archive& ar, const unsigned int version) {             \
        serialization::beginIndicatorBody(ar, this, version, 0, "qvx::" #cls); \
        serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this); \
    }

QVX_SERIALIZE_AS_BASE(IPriceList)
QVX_SERIALIZE_AS_BASE(IAlign)
QVX_SERIALIZE_AS_BASE(ISlice)
QVX_SERIALIZE_AS_BASE(ICval)
QVX_SERIALIZE_AS_BASE(IKData)
QVX_SERIALIZE_AS_BASE(IMa)
QVX_SERIALIZE_AS_BASE(IMdd)
QVX_SERIALIZE_AS_BASE(IRocp)
QVX_SERIALIZE_AS_BASE(IStdev)
QVX_SERIALIZE_AS_BASE(IZhBond10)
QVX_SERIALIZE_AS_BASE(IFinance)
QVX_SERIALIZE_AS_BASE(IShares)

#undef QVX_SERIALIZE_AS_BASE

template <class Archive>
void IContext::serialize(Archive& ar, const unsigned int version) {
    serialization::beginIndicatorBody(ar, this, version, 0, "qvx::IContext");
    serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    ar& BOOST_SERIALIZATION_NVP(m_ref_ind);
}

}  // namespace qvx

BOOST_CLASS_EXPORT_IMPLEMENT(qvx::IndicatorImp)
BOOST_CLASS_EXPORT_GUID(qvx::IPriceList, "qvx::IPriceList")
BOOST_CLASS_EXPORT_GUID(qvx::IContext, "qvx::IContext")
BOOST_CLASS_EXPORT_GUID(qvx::IAlign, "qvx::IAlign")
BOOST_CLASS_EXPORT_GUID(qvx::ISlice, "qvx::ISlice")
BOOST_CLASS_EXPORT_GUID(qvx::ICval, "qvx::ICval")
BOOST_CLASS_EXPORT_GUID(qvx::IKData, "qvx::IKData")
BOOST_CLASS_EXPORT_GUID(qvx::IMa, "qvx::IMa")
BOOST_CLASS_EXPORT_GUID(qvx::IMdd, "qvx::IMdd")
BOOST_CLASS_EXPORT_GUID(qvx::IRocp, "qvx::IRocp")
BOOST_CLASS_EXPORT_GUID(qvx::IStdev, "qvx::IStdev")
BOOST_CLASS_EXPORT_GUID(qvx::IZhBond10, "qvx::IZhBond10")
BOOST_CLASS_EXPORT_GUID(qvx::IFinance, "qvx::IFinance")
BOOST_CLASS_EXPORT_GUID(qvx::IShares, "qvx::IShares")
