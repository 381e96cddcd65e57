// The IPMB link of the simulated board: requests to the node manager are
// answered from its state, requests from the other side arrive through a
// FIFO of this process (run/bmcsim/ipmb/clients/<pid>).

#include "sidebus.h"

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Outgoing requests are answered on the caller's thread from files of the simulated state: a send
// waits while the hold file exists, checks the node manager's state, then fills in a fixed reply.
// Incoming requests take another path: a successful start makes a FIFO and one detached thread,
// which cuts the stream into lines, parses them and calls the registered handler, and the handler
// may answer before it returns. Handler calls and answers go to the same call log. A handler must
// be registered before the start, which succeeds once per process.
constexpr uint8_t appNetFn = 0x06;
constexpr uint8_t getDeviceIdCmd = 0x01;
constexpr uint8_t invalidCommand = 0xC1;
// What the node manager answers to Get Device ID: device id, revision,
// firmware revision (2 bytes), IPMI version, additional device support,
// manufacturer id (3 bytes), product id (2 bytes), auxiliary firmware
// revision (4 bytes).
constexpr uint8_t deviceId[] = {0x50, 0x01, 0x04, 0x10, 0x02, 0x21, 0x57, 0x01,
                                0x00, 0x0B, 0x0B, 0x04, 0x10, 0x00, 0x00};
constexpr auto responseTimeout = std::chrono::seconds(1);
constexpr auto linkTime = std::chrono::milliseconds(10);
constexpr auto holdPoll = std::chrono::milliseconds(20);
// A request line longer than this is not one of bmcsim's: it is dropped.
constexpr std::size_t lineLimit = 8192;

// Atomic because the receiver thread loads it for each request while obmc_NMInit may store another
// handler from a different thread. A new handler takes effect with the next request loaded after
// the store.
std::atomic<NMRequestHandler> requestHandler{nullptr};
// Held throughout obmc_NMStart, so two threads starting at once cannot both find receiverStarted
// false and make two receivers.
std::mutex startMutex;
bool receiverStarted = false;
std::string fifoPath;

// Gives two lowercase digits per byte, high half first, so 0xAB becomes "ab". With size 0 the
// pointer is not touched.
std::string hex(const uint8_t* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

void record(nlohmann::json line)
{
    line["pid"] = static_cast<int>(::getpid());
    // Compact output escapes newlines inside strings, which keeps a record on one line. Invalid
    // UTF-8 is replaced, where the default error handler would throw.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // A failed append is only reported, so the call being recorded keeps its own result.
    if (int rc = bmc::simstate::appendLine(bmc::simstate::path("ipmb/calls.jsonl"), text); rc < 0) {
        std::fprintf(stderr, "libsidebus: cannot record a call: %s\n", std::strerror(-rc));
    }
}

// The node manager is there when its state says so; no state, or one that
// cannot be read, is no node manager.
bool nodeManagerPresent()
{
    const std::string file = bmc::simstate::path("nodemgr/state.json");
    const auto in = bmc::readTextFile(file);
    if (!in) {
        return false;
    }
    // Passing false makes a syntax error yield a discarded value instead of an exception, so
    // broken state ends up as "no node manager".
    const auto state = nlohmann::json::parse(*in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        std::fprintf(stderr, "libsidebus: %s is not a JSON object; no node manager\n",
                     file.c_str());
        return false;
    }
    // The type is tested before the value is taken: {"present": 1} holds a number, not a boolean,
    // and counts as absent.
    const auto present = state.find("present");
    return present != state.end() && present->is_boolean() && present->get<bool>();
}

// Only the file's existence matters, not its content. Any stat failure counts as not held.
bool held()
{
    struct stat st
    {};
    return ::stat(bmc::simstate::path("ipmb/hold").c_str(), &st) == 0;
}

void pause(std::chrono::nanoseconds d)
{
    std::this_thread::sleep_for(bmc::scaled(d));
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A request line of bmcsim: {"seq": N, "netfn": N, "lun": N, "cmd": N,
// "data": "hex"}. False when it is not one.
bool parseRequest(const std::string& line, NMRequest& request)
{
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return false;
    }
    // Accepts only values parsed as unsigned integers, so -1, 6.0 and "6" are all refused. The
    // upper bound is checked on 64 bits, before the casts below could cut a large value down to a
    // plausible one.
    auto number = [&j](const char* key, uint64_t high, uint64_t& out) {
        const auto v = j.find(key);
        if (v == j.end() || !v->is_number_unsigned() || v->get<uint64_t>() > high) {
            return false;
        }
        out = v->get<uint64_t>();
        return true;
    };
    uint64_t seq = 0, netFn = 0, lun = 0, cmd = 0;
    if (!number("seq", UINT32_MAX, seq) || !number("netfn", 0x3F, netFn) ||
        !number("lun", 3, lun) || !number("cmd", 0xFF, cmd)) {
        return false;
    }
    const auto data = j.find("data");
    if (data == j.end() || !data->is_string()) {
        return false;
    }
    const std::string& text = data->get_ref<const std::string&>();
    // Two digits make a byte, so an odd count is refused. The byte count must stay below 256
    // because request.length is a uint8_t: 510 digits give 255 bytes and pass, while 512 would
    // give 256, which wraps to 0.
    if (text.size() % 2 != 0 || text.size() / 2 >= SIDEBUS_DATA_MAX) {
        return false;
    }
    // For "0a0B" the first pair gives 0 << 4 | 10 = 0x0A and the second 0x0B. A bad digit can
    // leave earlier bytes already stored, so the request is usable only when the result is true.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        request.data[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    request.sequence = static_cast<uint32_t>(seq);
    request.netFn = static_cast<uint8_t>(netFn);
    request.lun = static_cast<uint8_t>(lun);
    request.cmd = static_cast<uint8_t>(cmd);
    request.length = static_cast<uint8_t>(text.size() / 2);
    return true;
}

void handle(const std::string& line)
{
    NMRequest request{};
    if (!parseRequest(line, request)) {
        std::fprintf(stderr, "libsidebus: not a request: %.80s\n", line.c_str());
        return;
    }
    int result = -1;
    try {
        // The handler cannot be null here, since obmc_NMStart demands one before the thread exists
        // and obmc_NMInit refuses null. The request lives on this stack frame, so the pointer must
        // not be kept after the handler returns.
        result = requestHandler.load()(&request);
    } catch (...) {
        std::fprintf(stderr, "libsidebus: the request handler failed\n");
    }
    // Written after the handler returns, so an answer sent from within it is logged first. A
    // handler that threw is recorded too, with result -1.
    record({{"call", "handler"},
            {"seq", request.sequence},
            {"netfn", request.netFn},
            {"lun", request.lun},
            {"cmd", request.cmd},
            {"data", hex(request.data, request.length)},
            {"answered", request.answered != 0},
            {"result", result}});
}

void receive(int fd)
{
    // Holds the bytes of a line whose newline has not arrived yet. A read may end in the middle of
    // a request or bring several at once.
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "libsidebus: receiver ends: %s\n",
                         n < 0 ? std::strerror(errno) : "end of input");
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // Takes out every complete line before the next read. The line is copied and erased from
        // pending before it is handled, so an exception cannot make the same line come round
        // again.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // An exception leaving a thread's function would terminate the process, so one
            // request's failure is reported and the loop goes on.
            try {
                handle(line);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "libsidebus: %s\n", e.what());
            }
        }
        // Complete lines are already gone at this point, so the limit measures only the unfinished
        // tail.
        if (pending.size() > lineLimit) {
            pending.clear();
        }
    }
}

void removeFifo()
{
    if (!fifoPath.empty()) {
        ::unlink(fifoPath.c_str());
    }
}

int startReceiver()
{
    const std::string dir = bmc::simstate::path("ipmb/clients");
    if (int rc = bmc::simstate::makeDirs(dir); rc < 0) {
        std::fprintf(stderr, "libsidebus: %s: %s\n", dir.c_str(), std::strerror(-rc));
        return -1;
    }
    // Made and opened under a name no lister counts, then renamed: a FIFO
    // under a pid's name always has its reader, so one without is known to
    // be left by a program that ended (bmcsim removes those).
    const std::string pid = std::to_string(::getpid());
    const std::string path = dir + "/" + pid;
    const std::string making = dir + "/." + pid;
    ::unlink(making.c_str()); // left by an earlier process of the same id
    if (::mkfifo(making.c_str(), 0600) != 0) {
        std::fprintf(stderr, "libsidebus: %s: %s\n", making.c_str(), std::strerror(errno));
        return -1;
    }
    // Read and write: the FIFO stays open when a sender closes its end.
    const int fd = ::open(making.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Opening a FIFO for reading and writing does not wait for a peer on Linux, so the start does
    // not block until a sender appears.
    if (fd < 0) {
        std::fprintf(stderr, "libsidebus: %s: %s\n", making.c_str(), std::strerror(errno));
        ::unlink(making.c_str());
        return -1;
    }
    // Renaming replaces a FIFO left under this pid's name in one step, so no separate unlink of
    // that path is needed.
    if (::rename(making.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "libsidebus: %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(making.c_str());
        return -1;
    }
    // The FIFO is already visible under its final name, so a thread that cannot start must take it
    // away again.
    try {
        std::thread(receive, fd).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libsidebus: receiver thread: %s\n", e.what());
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    // Set before removeFifo is registered, and only on success. Exit handlers registered after a
    // static object's construction run before its destructor, so the string is still alive when
    // removeFifo reads it.
    fifoPath = path;
    std::atexit(removeFifo);
    return 0;
}

} // namespace

extern "C" int obmc_NMInit(NMRequestHandler handler)
{
    if (handler == nullptr) {
        return -1;
    }
    requestHandler.store(handler);
    return 0;
}

extern "C" int obmc_NMStart(void)
{
    try {
        const std::lock_guard lock(startMutex);
        if (requestHandler.load() == nullptr) {
            std::fprintf(stderr, "libsidebus: obmc_NMStart before obmc_NMInit\n");
            return -1;
        }
        if (receiverStarted) {
            return -1;
        }
        if (startReceiver() != 0) {
            return -1;
        }
        // Set only after success, so a failed start may be tried again.
        receiverStarted = true;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libsidebus: obmc_NMStart: %s\n", e.what());
        return -1;
    }
}

extern "C" int obmc_NMSendReqReceiveResp(uint8_t netFn, uint8_t lun, uint8_t cmd,
                                         uint8_t requestLength, const uint8_t* requestData,
                                         uint8_t* responseNetFn, uint8_t* completionCode,
                                         uint8_t* responseLength, uint8_t* responseData)
{
    // Everything is checked before any wait or output. responseNetFn is missing from the list
    // because it is optional.
    if (completionCode == nullptr || responseLength == nullptr || responseData == nullptr ||
        (requestLength > 0 && requestData == nullptr) || netFn > 0x3F || lun > 3) {
        return SIDEBUS_STATUS_BAD_REQUEST;
    }
    try {
        while (held()) {
            pause(holdPoll);
        }
        // An absent node manager costs the caller the full time-out, as a silent link would, and
        // leaves the output buffers unwritten.
        if (!nodeManagerPresent()) {
            pause(responseTimeout);
            return SIDEBUS_STATUS_TIMEOUT;
        }
        pause(linkTime);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libsidebus: obmc_NMSendReqReceiveResp: %s\n", e.what());
        return SIDEBUS_STATUS_TIMEOUT;
    }
    // For netFn 6 and LUN 0 this gives 7 << 2 | 0 = 28.
    if (responseNetFn != nullptr) {
        *responseNetFn = static_cast<uint8_t>((netFn + 1) << 2 | lun);
    }
    if (netFn == appNetFn && cmd == getDeviceIdCmd) {
        *completionCode = 0;
        *responseLength = sizeof deviceId;
        std::memcpy(responseData, deviceId, sizeof deviceId);
    } else {
        *completionCode = invalidCommand;
        *responseLength = 0;
    }
    return SIDEBUS_STATUS_OK;
}

extern "C" int obmc_NMSendResponse(NMRequest* request, const uint8_t* data, uint8_t length,
                                   int* sequence)
{
    if (request == nullptr || sequence == nullptr || (length > 0 && data == nullptr) ||
        request->answered != 0) {
        return -1;
    }
    // Marked before recording, so a failure to log cannot open the way to a second answer. The
    // call still returns 0 then.
    request->answered = 1;
    *sequence = static_cast<int>(request->sequence);
    try {
        record({{"call", "obmc_NMSendResponse"},
                {"seq", request->sequence},
                {"completion", 0},
                {"response", length > 0 ? hex(data, length) : std::string()},
                {"result", 0}});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libsidebus: obmc_NMSendResponse: %s\n", e.what());
    }
    return 0;
}
