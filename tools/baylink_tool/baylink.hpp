#pragma once

// baylink_tool: a stress test of one backplane connector's SEP link. The
// registers 0 to 254 are read once as the reference; worker threads then
// read random windows of them through handles of their own and compare,
// and the main thread reports the counters every two seconds until the
// program is killed.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace bmc::baylink {

inline constexpr int maxThreads = 16;
inline constexpr int registerCount = 255;

struct Arguments
{
    int threads = 1;
    int delay = 100; // milliseconds between iterations
    uint8_t planar = 0;
    uint8_t pout = 1;
    uint8_t mutex = 0; // serialise the workers
};

struct Statistics
{
    std::atomic<int> loops{0};
    std::atomic<int> i2cErrors{0};
    std::atomic<int> compareErrors{0};
};

// What the threads share.
struct Shared
{
    uint8_t reference[registerCount] = {};
    std::mutex lock; // the report, the worker counter, the serialised loops
    Statistics stats[maxThreads];
    int workerCounter = 0;
};

// Fills `args` from the command line (GNU argp, with its `flags`: without
// ARGP_NO_EXIT it ends the program on a usage error or --help). 0, or the
// error of a refused command line.
int parseArguments(int argc, char** argv, Arguments& args, unsigned flags = 0);

// A random number in [min, max] from the board's /dev/urandom.
uint32_t _get_rand(uint32_t min, uint32_t max);

// Reads the reference image twice: 0, or the exit status of a failure
// (after its message).
int readReference(const Arguments& args, Shared& shared);

// One worker: its own parameter object and handle, then the loop for ever.
// It ends the program (status 1) when its handle cannot be built.
[[noreturn]] void worker(const Arguments& args, Shared& shared);

// One report of the counters.
void report(const Arguments& args, Shared& shared);

} // namespace bmc::baylink
