// BlockInfoDriver: the host's interface to a store of blocks of stocks.
#pragma once

#include "quanvex/Block.h"
#include "quanvex/data/DriverBase.h"

#include <memory>
#include <string>
#include <vector>

namespace qvx {

// Abstract store of blocks looked up by category and name: a concrete driver supplies all reading
// and writing, while init hands it the settings.
class QVX_API BlockInfoDriver : public DriverBase {
public:
    explicit BlockInfoDriver(const std::string& name) : DriverBase(name) {}
    ~BlockInfoDriver() override = default;

    virtual void load() = 0;
    virtual bool _init() = 0;
    virtual std::vector<std::string> getCategoryList() = 0;
    virtual Block getBlock(const std::string& category, const std::string& name) = 0;
    virtual BlockList getBlockList() = 0;
    virtual BlockList getBlockList(const std::string& category) = 0;
    virtual void saveBlock(const Block& block) = 0;
    virtual void removeBlock(const std::string& category, const std::string& name) = 0;

    // The settings are stored before _init runs because _init takes no arguments and can read them
    // only from m_params. Its result is returned unchanged, and calling again replaces the
    // settings.
    bool init(const Parameter& params) {
        m_params = params;
        return _init();
    }
};

using BlockInfoDriverPtr = std::shared_ptr<BlockInfoDriver>;

}  // namespace qvx
