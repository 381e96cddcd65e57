#pragma once

// What the CPLD update service's routines share for the life of the
// process.

namespace gateflash_bridge {

// The number of CPLDs: CPLD 0 is the primary, 1 to cpldQuantity - 1 are the
// secondary CPLDs behind the primary's SPI bridge. Set by check_cpld_dts
// during the update check; 1 until then.
extern int cpldQuantity;

} // namespace gateflash_bridge
