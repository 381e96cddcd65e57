// supply_flasher: PSU firmware update jobs.

#include "supply_flasher.hpp"

int main(int argc, char** argv)
{
    return bmc::flasher::run(bmc::supplyflasher::tool, argc, argv, bmc::supplyflasher::startUpdate);
}
