// scrubfirm INPUT [CONFIGURATION]: filters a collected JSON document. As
// scrubfirm it removes BIOS attributes in place, as TulFilterJSON it writes
// the filtered system data, under any other name the filtered inventory.

#include "scrubfirm.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        return bmc::scrubfirm::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "scrubfirm", e.what());
        return 255;
    }
}
