/*
 * Starts a dbus-daemon on a socket in a fresh directory and runs test code under another user's
 * ids. The constructor writes the configuration, forks the daemon, waits for its address line and
 * only then points the environment at the socket, so clients opened afterwards find a listening
 * bus. The destructor stops the daemon before it restores the environment and removes the
 * directory.
 */
#include "testing/private_bus.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef BMC_TEST_BUS_DIR
#error "BMC_TEST_BUS_DIR must name the directory of the generated bus configuration"
#endif

namespace bmc::testing {

namespace {

std::string makeDirectory()
{
    std::string tmpl = "/tmp/bmc-bus-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    // Other users must reach the socket: tests run clients as nobody.
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

} // namespace

PrivateBus::PrivateBus(std::vector<std::string> extraPolicies) : dir_(makeDirectory())
{
    const std::string config = dir_ + "/bus.conf";
    {
        // The inner scope closes the file, so its whole text is on disk before the daemon reads
        // it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
            << "  <include>" BMC_TEST_BUS_DIR "/system-bus.conf</include>\n"
            << "  <include>" BMC_TEST_BUS_DIR "/policies.conf</include>\n"
            << "  <include>" BMC_TEST_BUS_DIR "/test-services.conf</include>\n";
        for (const auto& policy : extraPolicies) {
            out << "  " << policy << "\n";
        }
        out << "</busconfig>\n";
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string socket = dir_ + "/system_bus_socket";
    const std::string listen = "--address=unix:path=" + socket;
    const std::string configArg = "--config-file=" + config;

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A test that dies without unwinding takes its bus with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::umask(0);
        ::dup2(fds[1], 3);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0 && !std::getenv("BMC_TEST_BUS_VERBOSE")) {
            ::dup2(devnull, 2);
        }
        ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), listen.c_str(), "--nofork",
                 "--nopidfile", "--print-address=3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The daemon prints its address once it listens, so this read is also the wait for readiness.
    // End of file without a byte means that it ended first.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    if (line.empty()) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon did not start (bad configuration?)");
    }
    // Built from the path given to the daemon; the printed line serves only as the sign of
    // readiness.
    address_ = "unix:path=" + socket;

    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadPreviousAddress_ = true;
        // Copied, because the setenv() below may invalidate the pointer from getenv().
        previousAddress_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (hadPreviousAddress_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int runAs(const std::function<int()>& body, uid_t uid, gid_t gid)
{
    // Empties the stdio buffers before the fork; otherwise parent and child would both write what
    // was pending.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups. Exit status 126 tells that a step failed, 124 that `body` threw.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        int rc = 125;
        try {
            rc = body();
        } catch (...) {
            rc = 124;
        }
        // _exit() does not flush stdio, so the child's output is written out here.
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    // Only the low 8 bits survive: a `body` that returns -1 is seen as 255.
    return WEXITSTATUS(status);
}

} // namespace bmc::testing
