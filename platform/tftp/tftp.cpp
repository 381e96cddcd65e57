// tftp: the TFTP client /usr/bin/tftp, as the simulated board plays it.
//
//     tftp -g|-p -l LOCAL -r REMOTE [-b BLOCKSIZE] HOST [PORT]
//
// The servers are directories: host HOST serves run/bmcsim/tftp/HOST/ (made
// by `bmcsim tftp`). A get copies the server's file REMOTE to the local
// path LOCAL (as the client opens it, created or truncated), a put copies
// the local file to the server (written whole). A host without a directory
// does not answer: the client gives up after its time-out, 5 s at the
// board's time scale. The local path is used as given (a real client knows
// no path root); the servers' directory is under the path root.
//
// Each run appends {"pid": N, "argv": [...]} to run/bmcsim/tftp/calls.jsonl
// first. Exit status 0 for a transfer done, 1 for any failure (with the
// reason on standard error), as the client does.

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto answerTimeout = std::chrono::seconds(5);

void recordRun(int argc, char* argv[])
{
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    const nlohmann::json line = {{"pid", ::getpid()}, {"argv", args}};
    if (int rc = bmc::simstate::appendLine(
            bmc::simstate::path("tftp/calls.jsonl"),
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        rc < 0) {
        std::fprintf(stderr, "tftp: cannot record the run: %s\n", std::strerror(-rc));
    }
}

int usage()
{
    std::fprintf(stderr, "Usage: tftp -g|-p -l LOCAL -r REMOTE [-b BLOCKSIZE] HOST [PORT]\n");
    return 1;
}

// A name the server's directory may hold: no directories, no "." or "..".
bool serverName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool copyAll(int from, int to)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (bmc::writeAll(to, buffer, static_cast<std::size_t>(n)) < 0) {
            return false;
        }
    }
}

int get(const std::string& server, const std::string& remote, const std::string& local)
{
    const int from = ::open((server + "/" + remote).c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        std::fprintf(stderr, "tftp: server error: (1) File not found\n");
        return 1;
    }
    const int to = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (to < 0) {
        std::fprintf(stderr, "tftp: can't open '%s': %s\n", local.c_str(), std::strerror(errno));
        ::close(from);
        return 1;
    }
    const bool done = copyAll(from, to);
    ::close(from);
    if (::close(to) != 0 || !done) {
        std::fprintf(stderr, "tftp: write error on '%s'\n", local.c_str());
        return 1;
    }
    return 0;
}

int put(const std::string& server, const std::string& remote, const std::string& local)
{
    const int from = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        std::fprintf(stderr, "tftp: can't open '%s': %s\n", local.c_str(), std::strerror(errno));
        return 1;
    }
    std::string text;
    const int rc = bmc::readAll(from, text);
    ::close(from);
    if (rc < 0) {
        std::fprintf(stderr, "tftp: read error on '%s'\n", local.c_str());
        return 1;
    }
    const std::span data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (bmc::simstate::replaceFile(server + "/" + remote, data) < 0) {
        std::fprintf(stderr, "tftp: server error: (2) Access violation\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    recordRun(argc, argv);
    char direction = 0;
    std::string local;
    std::string remote;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-g" || arg == "-p") {
            direction = arg[1];
        } else if (arg == "-l" && i + 1 < argc) {
            local = argv[++i];
        } else if (arg == "-r" && i + 1 < argc) {
            remote = argv[++i];
        } else if (arg == "-b" && i + 1 < argc) {
            ++i; // the block size changes nothing here
        } else if (arg.starts_with("-")) {
            return usage();
        } else {
            operands.emplace_back(arg);
        }
    }
    if (direction == 0 || operands.empty() || operands.size() > 2) {
        return usage();
    }
    if (remote.empty() && !local.empty()) {
        remote = local.substr(local.rfind('/') + 1);
    } else if (local.empty()) {
        local = remote;
    }
    const std::string& host = operands[0];
    const std::string server = bmc::simstate::path("tftp/" + host);
    struct stat st
    {};
    if (!serverName(host) || ::stat(server.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::this_thread::sleep_for(bmc::scaled(answerTimeout));
        std::fprintf(stderr, "tftp: timeout\n");
        return 1;
    }
    if (!serverName(remote)) {
        std::fprintf(stderr, "tftp: server error: (2) Access violation\n");
        return 1;
    }
    return direction == 'g' ? get(server, remote, local) : put(server, remote, local);
}
