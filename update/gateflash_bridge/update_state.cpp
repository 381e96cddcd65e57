/*
 * Defines the shared CPLD count and the job id buffer, initially empty.
 */
#include "update_state.hpp"

namespace bmc::gateflash_bridge {

int cpldQuantity = 1;
char global_JobID[jobIdCapacity] = {};

} // namespace bmc::gateflash_bridge
