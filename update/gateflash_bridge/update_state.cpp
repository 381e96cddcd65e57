#include "update_state.hpp"

namespace gateflash_bridge {

int cpldQuantity = 1;
char global_JobID[jobIdCapacity] = {};

} // namespace gateflash_bridge
