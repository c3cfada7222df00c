// A plug-in for the archive tests, built as every plug-in is (hidden symbols,
// no unique template symbols): it carries the text-archive bodies of the host
// types, as the factor store does, and one indicator class of its own,
// registered under "qvx_test::PluginNode" while it is loaded.
#include "quanvex/serialization/TextArchiveIO.h"

#include "quanvex/plugin/PluginBoundary.h"

namespace {

class ArchivePlugin : public qvx::PluginBase {
public:
    std::string info() const noexcept override {
        return R"({{"name":"archiveplugin","version": 1.0,"description":"","author":"quanvex.dev"}})";
    }
};

}  // namespace

namespace qvx_test {

class PluginNode : public qvx::IndicatorImp {
public:
    PluginNode() : IndicatorImp("PLUGIN_NODE", 1) { setParam<int>("plugin_param", 7); }

    template <class Archive>
    void serialize(Archive& ar, const unsigned int version) {
        qvx::serialization::beginIndicatorBody(ar, this, version, 0, "qvx_test::PluginNode");
        qvx::serialization::serializeBase<IndicatorImp>(ar, "IndicatorImp", *this);
    }

protected:
    qvx::IndicatorImpPtr _clone() override { return std::make_shared<PluginNode>(); }
};

}  // namespace qvx_test

BOOST_CLASS_EXPORT_GUID(qvx_test::PluginNode, "qvx_test::PluginNode")

QVX_DEFINE_CREATE_PLUGIN(ArchivePlugin)

QVX_PLUGIN_EXPORT void archivePluginMakeNode(qvx::Indicator* out) {
    *out = qvx::Indicator(std::make_shared<qvx_test::PluginNode>());
}

QVX_PLUGIN_EXPORT void archivePluginSaveText(const qvx::Indicator* in, std::string* out) {
    *out = qvx::serialization::saveTextArchive(*in);
}

QVX_PLUGIN_EXPORT void archivePluginLoadText(const std::string* in, qvx::Indicator* out) {
    qvx::serialization::loadTextArchive(*in, *out);
}
