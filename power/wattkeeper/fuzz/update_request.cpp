// Fuzz target: the arguments of UpdatePSUFirmware (version id, component,
// image path) as a caller sends them. What is let through names one
// software object and an absolute image path that never climbs.

#include "fuzz_input.hpp"
#include "powerd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    const std::string id = in.text(200);
    std::string component = in.text(255);
    if (in.value<bool>()) {
        component += component; // past the limit
    }
    const std::string image = in.rest();
    const std::string problem = bmc::wattkeeper::updateRequestProblem(id, component, image);
    if (!problem.empty()) {
        return 0;
    }
    check(!id.empty() && id.size() <= bmc::wattkeeper::versionIdLimit);
    check(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
          std::string::npos);
    check(component.size() <= bmc::wattkeeper::componentLimit);
    check(!image.empty() && image.front() == '/' &&
          image.size() <= bmc::wattkeeper::imagePathLimit);
    const std::string framed = image + "/";
    check(framed.find("/../") == std::string::npos);
    return 0;
}
