// gate_flasher COMMAND ...: the CPLD update job front end; the exit status
// is the command's result (see the usage text).

#include "gate_flasher.hpp"

int main(int argc, char** argv)
{
    return bmc::gateflasher::run(argc, argv);
}
