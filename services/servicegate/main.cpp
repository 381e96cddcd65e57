// servicegate: the debug-capability certificate service.

#include "servicegate.hpp"

int main()
{
    return bmc::servicegate::runDaemon();
}
