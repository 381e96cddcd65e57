// wattkeeper: the power daemon.

#include "daemon.hpp"

int main(int argc, char* argv[])
{
    return bmc::wattkeeper::runDaemon(argc, argv);
}
