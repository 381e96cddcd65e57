// ctrl_flasher: controller firmware update jobs.

#include "ctrl_flasher.hpp"

int main(int argc, char** argv)
{
    return bmc::flasher::run(bmc::ctrlflasher::tool, argc, argv, bmc::ctrlflasher::startUpdate);
}
