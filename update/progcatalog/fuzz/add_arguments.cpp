// The item path and purpose of an addProgCatalog call, as the daemon checks
// them before anything changes: an accepted path is an object path below the
// software root, an accepted purpose reads back as the same text.

#include "fuzz_input.hpp"
#include "prog_catalog.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace bmc::progcatalog;
    static const char* const stems[] = {"/xyz/openbmc_project/software/",
                                        "/xyz/openbmc_project/software", "/xyz/openbmc_project/",
                                        "xyz.openbmc_project.Software.Version.VersionPurpose.", ""};
    bmc::fuzz::Input in(data, size);
    const std::string path = std::string(in.pick(stems)) + bmc::fuzz::busText(in, 255);
    const std::string purpose = std::string(in.pick(stems)) + bmc::fuzz::busText(in, 32);

    if (validItemPath(path)) {
        const std::string_view root = rootPath;
        bmc::fuzz::check(path.size() <= maxItemPath);
        bmc::fuzz::check(path.size() > root.size() + 1 && path.starts_with(root) &&
                         path[root.size()] == '/');
        bmc::fuzz::check(sd_bus_object_path_is_valid(path.c_str()) > 0);
    }
    try {
        const VersionPurpose value = purposeOf(purpose);
        bmc::fuzz::check(
            sdbusplus::xyz::openbmc_project::Software::server::convertVersionPurposeToString(
                value) == purpose);
    } catch (const sdbus::Error& e) {
        bmc::fuzz::check(e.getName() == "org.freedesktop.DBus.Error.InvalidArgs");
    }
    return 0;
}
