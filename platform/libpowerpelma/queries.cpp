// The platform queries: generation, platform type, host POST state.

#include "powerpelma.h"
#include "simpower.hpp"

#include <cstdio>
#include <limits>

namespace {

// The integer setting `key`, `fallback` when unset or when the settings
// cannot be read.
int query(const char* key, int fallback)
{
    try {
        return static_cast<int>(bmc::powerpelma::intSetting(
            bmc::powerpelma::settings(), key, fallback, 0, std::numeric_limits<int>::max()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: %s: %s\n", key, e.what());
        return fallback;
    }
}

} // namespace

extern "C" int Quor_get_generation(void)
{
    return query("/generation", 5);
}

extern "C" int Quor_get_platform_type(void)
{
    return query("/platform_type", 0);
}

extern "C" int isBIOSdonePOST(void)
{
    return query("/bios_post_done", 1) != 0 ? 1 : 0;
}
