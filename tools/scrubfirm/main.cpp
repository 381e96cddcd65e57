// scrubfirm INPUT [CONFIGURATION]: filters a collected JSON document. As
// scrubfirm it removes BIOS attributes in place, as TulFilterJSON it writes
// the filtered system data, under any other name the filtered inventory.

#include "scrubfirm.hpp"

int main(int argc, char** argv)
{
    return scrubfirm::run(argc, argv);
}
