#pragma once

// A private system bus for tests: a dbus-daemon configured like the
// controller's (deny by default) with the project's own policy files and
// the test-only policy of the fake services, listening on a socket in a
// directory of its own. While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bmc::testing {

class PrivateBus
{
public:
    // `extraPolicies`: further <policy> fragments, for a test that needs the
    // bus to let a caller through so that a daemon's own check is seen.
    explicit PrivateBus(std::vector<std::string> extraPolicies = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& directory() const { return dir_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
    std::string previousAddress_;
    bool hadPreviousAddress_ = false;
};

// Runs `body` in a child process with the given uid and gid (nobody by
// default) and returns its exit status, or -1 when it did not exit normally.
int runAs(const std::function<int()>& body, uid_t uid = 65534, gid_t gid = 65534);

} // namespace bmc::testing
