/*
 * Sends one fixed IPMB request and writes it, its outcome and the handler's answer status as text,
 * once for C++ streams and once for stdio. The outcome travels in a Response: a nonzero status is
 * shown alone, otherwise the completion code, length and data follow. Each printer holds the same
 * mutex from its first write to its flush. Sending does not take it, so a wait for a response does
 * not hold up the handler's output.
 */
#include "sidebus_print.hpp"

#include "sidebus.h"

#include <mutex>

namespace bmc::sidebus_tool {

namespace {

// Shared by both styles and not recursive: a printer must not call another one while it holds the
// lock.
std::mutex outputLock;

} // namespace

Response sendRequest()
{
    Response r;
    // An array cannot have zero elements, so one unused byte stands in; requestLength 0 tells the
    // library that there is no data.
    uint8_t request[1] = {};
    uint8_t responseNetFn = 0;
    // The length comes back in a uint8_t, at most 255, so it cannot index past the 256 bytes of
    // r.data.
    r.status =
        obmc_NMSendReqReceiveResp(requestNetFn, requestLun, requestCommand, requestLength, request,
                                  &responseNetFn, &r.completionCode, &r.length, r.data);
    return r;
}

void printRequest(std::ostream& out)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    out << "\n IPMB Request ";
    // Without the cast a uint8_t would be written as a character, not as a number.
    out << "\n    netFn :0x" << std::hex << static_cast<int>(requestNetFn);
    out << ", RequestLUN :0x" << std::hex << static_cast<int>(requestLun);
    out << ", Command :0x" << std::hex << static_cast<int>(requestCommand);
    out << ", Request Length :0x" << std::hex << static_cast<int>(requestLength);
    out << std::flush;
}

void printResponse(std::ostream& out, const Response& response)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    if (response.status != 0) {
        // No newline follows, unlike in the printf style; the next message brings its own at the
        // front.
        out << "\nIPMB request/response failed : 0x" << std::hex << response.status << std::flush;
        return;
    }
    out << "\n IPMB Response ";
    out << "\n    Status :0x" << std::hex << response.status;
    out << ", ccode :0x" << std::hex << static_cast<int>(response.completionCode);
    out << ", Response Length :0x" << std::hex << static_cast<int>(response.length);
    if (response.length != 0) {
        out << ", Response Data :";
        for (std::size_t i = 0; i < response.length; ++i) {
            out << (i == 0 ? "" : ", ") << "0x" << std::hex << static_cast<int>(response.data[i]);
        }
    }
    out << std::endl;
}

void printRequest(std::FILE* out)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    std::fprintf(out, "\n IPMB Request ");
    std::fprintf(out, "\n    netFn :0x%x, RequestLUN :%d, Command :0x%x, Request Length :0x%x",
                 requestNetFn, requestLun, requestCommand, requestLength);
    std::fflush(out);
}

void printResponse(std::FILE* out, const Response& response)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    if (response.status != 0) {
        std::fprintf(out, "\nIPMB request/response failed : 0x%x", response.status);
        std::fprintf(out, "\n");
        std::fflush(out);
        return;
    }
    std::fprintf(out, "\n IPMB Response ");
    std::fprintf(out, "\n    Status :0x%x, ccode :0x%x, Response Length :0x%x", response.status,
                 response.completionCode, response.length);
    if (response.length != 0) {
        std::fprintf(out, ", Response Data :");
        // Stops before the last byte, which is printed below without a separator: for length 3,
        // two bytes with ", " and then the third.
        for (std::size_t i = 0; i + 1 < response.length; ++i) {
            std::fprintf(out, "0x%x, ", response.data[i]);
        }
        std::fprintf(out, "0x%x", response.data[response.length - 1]);
    }
    std::fprintf(out, "\n");
    std::fflush(out);
}

void printAnswerStatus(std::ostream& out, int status)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    // Hexadecimal without a prefix: status 31 shows as 1f here and as 31 in the printf style.
    out << "\n Status " << std::hex << status << std::endl;
}

void printAnswerStatus(std::FILE* out, int status)
{
    const std::lock_guard<std::mutex> hold(outputLock);
    std::fprintf(out, "\n status %d", status);
    std::fflush(out);
}

} // namespace bmc::sidebus_tool
