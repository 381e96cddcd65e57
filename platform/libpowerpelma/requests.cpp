// Requests to the management controller and the PSU firmware update.

#include "boardroot/boardroot.hpp"
#include "powerpelma.h"
#include "simpower.hpp"
#include "threads.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bmc::powerpelma::injectedResult;
using bmc::powerpelma::intSetting;
using bmc::powerpelma::record;
using bmc::powerpelma::settings;

// Gives two lower-case digits per byte in memory order, so on a little-endian machine the 32-bit
// value 0x01020304 becomes "04030201".
std::string hex(const void* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// Records an IPC request with its request bytes; the injected result or 0.
int ipcRequest(const char* call, int instance, const void* request, std::size_t size,
               int responseLength, int timeout)
{
    try {
        // A null request fails with -1 whatever result is injected, and is still recorded, with an
        // empty request text. The instance, response length and timeout have no effect on the
        // result.
        const int result = request != nullptr ? injectedResult(settings(), call).value_or(0) : -1;
        record(call, {{"instance", instance},
                      {"request", request != nullptr ? hex(request, size) : ""},
                      {"responseLength", responseLength},
                      {"timeout", timeout},
                      {"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: %s: %s\n", call, e.what());
        return -1;
    }
}

// The counterpart of ipcRequest for calls without arguments: the injected result or 0, and -1 when
// the settings lookup or the record throws.
int plainRequest(const char* call)
{
    try {
        const int result = injectedResult(settings(), call).value_or(0);
        record(call, {{"result", result}});
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: %s: %s\n", call, e.what());
        return -1;
    }
}

// How an update goes, from "update" of the settings.
struct UpdatePlan
{
    // These defaults hold for each setting that is not given: five steps on the caller's thread,
    // then a last call with 100 and status 1.
    bool onTaskThread = false;
    std::vector<int> steps{0, 25, 50, 75, 100};
    int status = 1;
    int result = 0;
    bool hold = false;
};

UpdatePlan updatePlan(const nlohmann::json& all)
{
    UpdatePlan plan;
    constexpr auto intMin = std::numeric_limits<int>::min();
    constexpr auto intMax = std::numeric_limits<int>::max();
    if (const auto mode = all.find("update"); mode != all.end() && mode->is_object()) {
        if (auto m = mode->find("mode"); m != mode->end()) {
            // Another word or kind is reported and leaves the default, the caller's thread, in
            // place.
            if (m->is_string() && (*m == "thread" || *m == "caller")) {
                plan.onTaskThread = *m == "thread";
            } else {
                std::fprintf(stderr,
                             "libpowerpelma: update mode must be \"caller\" or \"thread\"\n");
            }
        }
        // A given array replaces the default steps as a whole, so an empty one leaves only the
        // final callback.
        if (auto s = mode->find("steps"); s != mode->end() && s->is_array()) {
            plan.steps.clear();
            for (std::size_t i = 0; i < s->size(); ++i) {
                // Going through a JSON pointer such as "/update/steps/1" gives each element
                // intSetting's check; an element that is no int is reported and becomes 0.
                const std::string key = "/update/steps/" + std::to_string(i);
                plan.steps.push_back(
                    static_cast<int>(intSetting(all, key.c_str(), 0, intMin, intMax)));
            }
        }
        plan.status = static_cast<int>(intSetting(all, "/update/status", 1, intMin, intMax));
        plan.result = static_cast<int>(intSetting(all, "/update/result", 0, intMin, intMax));
        plan.hold = intSetting(all, "/update/hold", 0, 0, 1) != 0;
    }
    return plan;
}

// Reads the settings anew each time, so a change of the file can release an update that is already
// running. If reading throws, the update counts as released, which ends the wait in runUpdate.
bool held()
{
    try {
        return updatePlan(settings()).hold;
    } catch (...) {
        return false;
    }
}

// The callbacks of one update: the steps with status 0, then, once the
// board no longer holds the update, the last step (100 without steps) with
// the final status.
void runUpdate(const UpdatePlan& plan, PsuFwUpdateCallback progress)
{
    // The callback's return value is ignored, so it cannot stop the update.
    for (const int step : plan.steps) {
        progress(nullptr, step, 0);
    }
    // When the pause is cut short by a stop, neither the final callback nor the
    // "psuFwUpdateAll.done" record follows.
    while (held()) {
        if (!bmc::powerpelma::pause(bmc::scaled(std::chrono::milliseconds(20)))) {
            return; // the library is being stopped
        }
    }
    // The last step is reported a second time, now with the final status: the default plan ends
    // with (100, 0) and then (100, 1).
    const int last = plan.steps.empty() ? 100 : plan.steps.back();
    progress(nullptr, last, plan.status);
    try {
        record("psuFwUpdateAll.done", {{"status", plan.status}});
    } catch (...) {
    }
}

// Opens the image under the path root and tries to read one byte. An empty file passes, since a
// read of 0 bytes is no error; a directory opens but fails at the read.
bool readable(const std::string& path)
{
    const std::string file = bmc::rooted(path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return false;
    }
    char byte;
    const bool ok = ::read(fd, &byte, 1) >= 0;
    if (!ok) {
        // The message is written before the close, which could change errno.
        std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: %s: %s\n", file.c_str(),
                     std::strerror(errno));
    }
    ::close(fd);
    return ok;
}

} // namespace

// The request must point to a whole MeRecoveryRequest, as all its bytes are read for the record.
extern "C" int Defer_QuorPowerMERecovery_IPCProv(int instance, void* request, int responseLength,
                                                 int timeout)
{
    return ipcRequest("Defer_QuorPowerMERecovery_IPCProv", instance, request,
                      sizeof(MeRecoveryRequest), responseLength, timeout);
}

extern "C" int QuorHWROTStatus_IPCProv(int instance, void* request, int responseLength, int timeout)
{
    return ipcRequest("QuorHWROTStatus_IPCProv", instance, request, sizeof(HwRotStatusRequest),
                      responseLength, timeout);
}

extern "C" int checkPSUDiscovery(void)
{
    return plainRequest("checkPSUDiscovery");
}

extern "C" int ZUB_VirtualAcCycleReq_IPCProv(void)
{
    return plainRequest("ZUB_VirtualAcCycleReq_IPCProv");
}

extern "C" int psuFwUpdateAll(const char* imagePath, const char* component,
                              PsuFwUpdateCallback progress, int flags)
{
    try {
        const auto all = settings();
        const UpdatePlan plan = updatePlan(all);
        const std::string image = imagePath != nullptr ? imagePath : "";
        nlohmann::json args = {{"image", image},
                               {"component", component != nullptr ? component : ""},
                               {"flags", flags},
                               {"mode", plan.onTaskThread ? "thread" : "caller"}};
        // A missing argument gives -1 even when the settings ask for another result. The image and
        // the task threads are looked at only when the planned result is 0, so a planned refusal
        // needs neither.
        int result = plan.result;
        if (imagePath == nullptr || component == nullptr || progress == nullptr) {
            std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: missing argument\n");
            result = -1;
        } else if (result == 0 && !readable(image)) {
            result = -1;
        } else if (result == 0 && plan.onTaskThread && !bmc::powerpelma::taskThreadsRunning()) {
            std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: no task threads\n");
            result = -1;
        }
        // The call is recorded before the first callback, so its line comes before
        // "psuFwUpdateAll.done", and refused calls are recorded too.
        args["result"] = result;
        record("psuFwUpdateAll", args);
        if (result != 0) {
            return result;
        }
        // In this mode all callbacks have run when the function returns, and a held update keeps
        // the caller waiting here.
        if (!plan.onTaskThread) {
            runUpdate(plan, progress);
            return 0;
        }
        // The plan is copied into the task because this function returns before the task needs it.
        // The settings read above thus fix steps and status; only the hold is looked up again
        // while the update runs.
        if (!bmc::powerpelma::queueTask([plan, progress] { runUpdate(plan, progress); })) {
            std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: no task threads\n");
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpowerpelma: psuFwUpdateAll: %s\n", e.what());
        return -1;
    }
}
