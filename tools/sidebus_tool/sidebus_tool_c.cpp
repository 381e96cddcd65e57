// sidebus_tool_c: Get Device ID to the node manager over IPMB, once. Ends
// with status 0 when a response came, 1 otherwise; requests from the other
// side that arrive meanwhile are answered by the handler.

#include "sidebus.h"
#include "sidebus_print.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace {

int answerRequest(NMRequest* request)
{
    int sequence = 0;
    const int status = obmc_NMSendResponse(request, nullptr, 0, &sequence);
    bmc::sidebus_tool::printAnswerStatus(stdout, status);
    return 0;
}

bool sendOnce()
{
    bmc::sidebus_tool::printRequest(stdout);
    const bmc::sidebus_tool::Response response = bmc::sidebus_tool::sendRequest();
    bmc::sidebus_tool::printResponse(stdout, response);
    return response.status == 0;
}

} // namespace

int main()
{
    obmc_NMInit(answerRequest);
    std::printf("\n OpenBMC IPMB Initialzation Done!");
    std::fflush(stdout);
    bool responded = false;
    try {
        std::thread sender([&responded] { responded = sendOnce(); });
        obmc_NMStart();
        // The response (or the failure) is printed before the program ends.
        sender.join();
    } catch (const std::exception& e) {
        std::printf("\nsender thread: %s\n", e.what());
        return 1;
    }
    return responded ? 0 : 1;
}
