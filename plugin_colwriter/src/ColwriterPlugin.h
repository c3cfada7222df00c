// ColwriterPlugin: the plug-in object of the Parquet tick writer. It holds no
// state; each writer it hands out lives on its own.
#pragma once

#include "quanvex/plugin/interface/ColwriterPluginInterface.h"

#include <memory>
#include <string>

namespace qvx {

class ColwriterPlugin : public ColwriterPluginInterface {
public:
    ColwriterPlugin() = default;
    ~ColwriterPlugin() override = default;

    std::string info() const noexcept override;

    // A new writer for dir; it opens no file until its first write.
    std::shared_ptr<ParquetWriterBase> createParquetWriter(const std::string& dir) override;
};

}  // namespace qvx
