// sidebus_tool: Get Device ID to the node manager over IPMB, again and
// again from a worker thread, for as long as it runs; requests from the
// other side are answered by the handler.

#include "sidebus.h"
#include "sidebus_print.hpp"

#include <iostream>
#include <system_error>
#include <thread>

namespace {

int answerRequest(NMRequest* request)
{
    int sequence = 0;
    const int status = obmc_NMSendResponse(request, nullptr, 0, &sequence);
    bmc::sidebus_tool::printAnswerStatus(std::cout, status);
    return 0;
}

void sendForEver()
{
    bmc::sidebus_tool::printRequest(std::cout);
    for (;;) {
        bmc::sidebus_tool::printResponse(std::cout, bmc::sidebus_tool::sendRequest());
    }
}

} // namespace

int main()
{
    obmc_NMInit(answerRequest);
    std::cout << "\n OpenBMC IPMB :Initialzation Done!" << std::flush;
    try {
        std::thread sender(sendForEver);
        obmc_NMStart();
        sender.join(); // the sender never ends: the program runs until it is killed
    } catch (const std::system_error&) {
        std::cout << "Exception Occured " << std::endl;
        return -1;
    } catch (...) {
        std::cout << "Test" << std::flush;
        return -1;
    }
    return 0;
}
