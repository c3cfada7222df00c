/*
 * Gives all callers one shared SpotAgent, built on first use.
 */
#include "quanvex/SpotAgent.h"

namespace qvx {

SpotAgent& getGlobalSpotAgent() {
    static SpotAgent agent;
    return agent;
}

}  // namespace qvx
