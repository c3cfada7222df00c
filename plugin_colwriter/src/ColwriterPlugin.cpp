// The colwriter plug-in object and its entry point createPlugin.
#include "ColwriterPlugin.h"

#include "ParquetWriter.h"

#include "quanvex/Log.h"
#include "quanvex/plugin/PluginBoundary.h"

namespace qvx {

namespace {

// Returned exactly as stored: the host receives the doubled braces.
const char* const kInfo =
    R"({{"name":"colwriter","version": 1.0,"description":"","author":"quanvex.dev"}})";

}  // namespace

std::string ColwriterPlugin::info() const noexcept { return kInfo; }

std::shared_ptr<ParquetWriterBase> ColwriterPlugin::createParquetWriter(const std::string& dir) {
    return std::make_shared<ParquetWriter>(dir);
}

}  // namespace qvx

QVX_DEFINE_CREATE_PLUGIN(qvx::ColwriterPlugin)
