// The interface of the Parquet tick-writer plug-in and of its writers.
#pragma once

#include "quanvex/QuoteSnapshot.h"
#include "quanvex/plugin/PluginBase.h"

#include <memory>
#include <string>
#include <vector>

namespace qvx {

// The base writer is a working default that stores nothing; a plug-in derives from it and hands
// its own writer out through createParquetWriter under shared ownership.
class QVX_API ParquetWriterBase {
public:
    explicit ParquetWriterBase(const std::string& dir) : m_dir(dir) {}
    virtual ~ParquetWriterBase() = default;
    // Without an override the records are dropped and the caller gets false.
    virtual bool write(const std::vector<QuoteSnapshot>& records) { return false; }
    virtual void close() {}

protected:
    std::string m_dir;
};

class QVX_API ColwriterPluginInterface : public PluginBase {
public:
    ColwriterPluginInterface() = default;
    ~ColwriterPluginInterface() override = default;
    virtual std::shared_ptr<ParquetWriterBase> createParquetWriter(const std::string& dir) = 0;
};

}  // namespace qvx
