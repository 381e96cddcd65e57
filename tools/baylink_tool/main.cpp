/*
 * Parses the arguments, has the reference read into the shared state, starts one detached worker
 * per requested thread and then calls report on that state in an endless loop.
 */
#include "baylink.hpp"
#include "bplog.hpp"
#include "bpmem.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    bmc::baylink::Arguments args;
    try {
        QuorBpLogCreate(nullptr, 0);
        if (bmc::baylink::parseArguments(argc, argv, args) != 0) {
            return 64; // argp has said why
        }
    } catch (...) {
        std::fputs("universal catch \n", stderr);
    }

    static bmc::baylink::Shared shared;
    if (const int rc = bmc::baylink::readReference(args, shared); rc != 0) {
        return rc;
    }
    // The detached threads keep references to args and shared, which stay valid because the loop
    // below keeps main from returning.
    for (int i = 0; i < args.threads; ++i) {
        try {
            std::thread(bmc::baylink::worker, std::cref(args), std::ref(shared)).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "unable to start worker thread %d: %s\n", i, e.what());
            std::fflush(nullptr);
            ::_exit(1);
        }
    }
    for (;;) {
        bmc::baylink::report(args, shared);
        bpSleepMs(bpScaledMs(2000));
    }
}
