// The outside command-line programs of the gated shell, the IPMI tool
// /usr/bin/ipmitool and the console client /usr/bin/obmc-console-client, as
// the simulated board plays them: each run is recorded and nothing else is
// done.
//
// A run appends {"pid": N, "argv": [...]} (its whole argument vector) to
// run/bmcsim/<program>/calls.jsonl, prints one line naming its arguments,
// and exits with the status in run/bmcsim/<program>/status ("<0-255>",
// written by the tests; none: 0; unreadable: 2).

#include "boardroot/boardroot.hpp"
#include "simstate/simstate.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#ifndef PROGRAM
#error "PROGRAM names the program played"
#endif

namespace {

constexpr int unreadableSetting = 2;

int exitStatus()
{
    std::ifstream in(bmc::simstate::path(std::string(PROGRAM) + "/status"));
    if (!in) {
        return 0;
    }
    long status = -1;
    std::string rest;
    if (!(in >> status) || (in >> rest) || status < 0 || status > 255) {
        std::fprintf(stderr, "%s: unreadable setting run/bmcsim/%s/status\n", PROGRAM, PROGRAM);
        return unreadableSetting;
    }
    return static_cast<int>(status);
}

} // namespace

int main(int argc, char* argv[])
{
    nlohmann::json args = nlohmann::json::array();
    std::string shown;
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
        if (i > 0) {
            shown += ' ';
            shown += argv[i];
        }
    }
    const nlohmann::json line = {{"pid", ::getpid()}, {"argv", args}};
    if (int rc = bmc::simstate::appendLine(
            bmc::simstate::path(std::string(PROGRAM) + "/calls.jsonl"),
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        rc < 0) {
        std::fprintf(stderr, "%s: cannot record the run: %s\n", PROGRAM, std::strerror(-rc));
    }
    std::printf("%s (simulated board):%s\n", PROGRAM, shown.c_str());
    std::fflush(stdout);
    return exitStatus();
}
