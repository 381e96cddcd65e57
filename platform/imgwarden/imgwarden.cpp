// imgwarden: the host firmware check a root-of-trust driver starts, as the
// simulated board plays it.
//
// Each run appends one line to run/bmcsim/imgwarden/calls, its process id
// and then its arguments ("<pid> <arg>..."), waits the set time and exits
// with the set code. The setting is run/bmcsim/imgwarden/outcome, written
// by `bmcsim imgwarden`: "<code> <seconds>", code 0-255, seconds a
// non-negative number of (real, unscaled) seconds. Without a setting the
// check passes at once (0); an unreadable setting ends the run with 2, an
// outcome no caller takes for a verdict.

#include "boardroot/boardroot.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* stateDir = "/run/bmcsim/imgwarden";
constexpr int unreadableSetting = 2;

struct Outcome
{
    int code = 0;
    double seconds = 0.0;
};

// False when a setting exists but does not read as "<code> <seconds>".
bool readOutcome(Outcome& out)
{
    std::ifstream in(bmc::rooted(std::string(stateDir) + "/outcome"));
    if (!in) {
        return true;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::istringstream fields(text);
    long code = -1;
    double seconds = -1.0;
    std::string rest;
    if (!(fields >> code >> seconds) || (fields >> rest) || code < 0 || code > 255 ||
        !std::isfinite(seconds) || seconds < 0.0 || seconds > 3600.0) {
        return false;
    }
    out.code = static_cast<int>(code);
    out.seconds = seconds;
    return true;
}

void recordCall(int argc, char* argv[])
{
    const std::string dir = bmc::rooted(stateDir);
    ::mkdir(bmc::rooted("/run/bmcsim").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    std::string line = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        line += ' ';
        line += argv[i];
    }
    line += '\n';
    const int fd = ::open((dir + "/calls").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "imgwarden: cannot record the call in %s/calls\n", dir.c_str());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    recordCall(argc, argv);
    Outcome outcome;
    if (!readOutcome(outcome)) {
        std::fprintf(stderr, "imgwarden: unreadable setting %s/outcome\n",
                     bmc::rooted(stateDir).c_str());
        return unreadableSetting;
    }
    if (outcome.seconds > 0.0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(outcome.seconds));
    }
    return outcome.code;
}
