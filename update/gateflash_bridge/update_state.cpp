#include "update_state.hpp"

namespace gateflash_bridge {

int cpldQuantity = 1;

} // namespace gateflash_bridge
