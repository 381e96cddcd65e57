// firmtrust: the BIOS/ME root-of-trust driver.

#include "firmtrust.hpp"

int main()
{
    return bmc::firmtrust::runDaemon();
}
