// The tool's own checks end the process as a failed assertion does in
// every build, the release build (NDEBUG) too.
#undef NDEBUG
#include "baylink.hpp"

#include "boardroot/boardroot.hpp"
#include "bpi2capi.hpp"
#include "bplog.hpp"
#include "bpmem.hpp"
#include "bpparms.hpp"

#include <argp.h>
#include <assert.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace bmc::baylink {
namespace {

constexpr const char* rule = "====================================================================";
constexpr int mutexPauseMs = 10;

// The keys must match the cases of parseOption, and the empty last entry marks the end for argp.
// The apostrophe in mutex'd needs quoting in a shell; -m avoids that.
const argp_option options[] = {
    {"planar", 'P', "NUM", 0, "planar id", 0},
    {"pout", 'p', "NUM", 0, "pout id", 0},
    {"threads", 't', "NUM", 0, "number of threads to run", 0},
    {"delay", 'd', "MSEC", 0, "msec between iterations", 0},
    {"mutex'd", 'm', nullptr, 0, "lock transactions between threads", 0},
    {},
};

// A number of the command line (decimal, 0x hexadecimal or 0 octal) from
// `low` to `high`; false (after argp's usage error) otherwise.
bool number(argp_state* state, const char* arg, long low, long high, const char* what, long& out)
{
    // strtol reports overflow only through errno, which is why it is cleared first. end == arg
    // catches text with no digits, and a character left at end catches text such as 12x.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(arg, &end, 0);
    if (errno != 0 || end == arg || *end != '\0' || value < low || value > high) {
        argp_error(state, "%s: '%s' is not a number from %ld to %ld", what, arg, low, high);
        return false;
    }
    out = value;
    return true;
}

error_t parseOption(int key, char* arg, argp_state* state)
{
    auto& args = *static_cast<Arguments*>(state->input);
    long value = 0;
    switch (key) {
        case 'P':
            if (!number(state, arg, 0, 255, "planar", value)) {
                return EINVAL;
            }
            args.planar = static_cast<uint8_t>(value);
            break;
        case 'p':
            if (!number(state, arg, 0, 255, "pout", value)) {
                return EINVAL;
            }
            args.pout = static_cast<uint8_t>(value);
            break;
        case 't':
            // Each worker writes stats[n] and the report reads stats[i] below this count, so it
            // must not exceed the size of that array.
            if (!number(state, arg, 0, maxThreads, "threads", value)) {
                return EINVAL;
            }
            args.threads = static_cast<int>(value);
            break;
        case 'd':
            if (!number(state, arg, INT_MIN, INT_MAX, "delay", value)) {
                return EINVAL;
            }
            args.delay = static_cast<int>(value);
            break;
        case 'm':
            args.mutex = 1;
            break;
        case ARGP_KEY_ARG:
            // Up to two positional arguments are taken and not used.
            if (state->arg_num >= 2) {
                argp_usage(state);
                return EINVAL;
            }
            break;
        default:
            return ARGP_ERR_UNKNOWN;
    }
    return 0;
}

const argp parser = {
    options, parseOption, "planar pout threads delay", "backplane i2c test", nullptr,
    nullptr, nullptr};

void write(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

[[noreturn]] void end(int status)
{
    // Workers may be running: the process ends without its static
    // destructors.
    std::fflush(nullptr);
    ::_exit(status);
}

// Reads random windows for ever and compares them with the reference. n is the worker's own number
// and picks its slot in shared.stats; shared.lock must not be held on entry, because the loop
// takes it itself.
[[noreturn]] void _test_loop(const Arguments& args, Shared& shared, bpI2CApi& api, int n)
{
    Statistics& stats = shared.stats[n];
    uint8_t buf[registerCount];
    for (;;) {
        const uint32_t size = _get_rand(1, registerCount);
        // The window always ends inside the 255 registers: with size 200 the offset is at most 55,
        // and with size 255 it is 0.
        const uint32_t offset = _get_rand(0, registerCount - size);
        std::unique_lock held(shared.lock, std::defer_lock);
        // Thread 0 takes the lock even when loops are not serialised, to keep its progress line
        // apart from the report, and releases it before the read. In serialised mode the lock
        // stays held through the read, the comparison and the delay.
        if (n == 0 || args.mutex != 0) {
            held.lock();
            std::fprintf(stderr, "thread: %d, loop: %d, offset: %u, size: %u                 \r", n,
                         stats.loops.load(std::memory_order_relaxed) + 1, offset, size);
            std::fflush(stderr);
            if (args.mutex == 0) {
                held.unlock();
            }
        }
        const int loops = stats.loops.load(std::memory_order_relaxed);
        if (api.sepWriteRead(static_cast<int>(offset), 0, nullptr, static_cast<uint8_t>(size),
                             buf) != 0) {
            std::fprintf(stderr, "\n\nthread %d, loop %d, i2c error detected\n", n, loops);
            std::fflush(stderr);
            stats.i2cErrors.fetch_add(1, std::memory_order_relaxed);
        } else if (std::memcmp(buf, &shared.reference[offset], size) != 0) {
            std::fprintf(stderr, "\n\nthread %d, loop %d, offset %u, size %u, memcmp failed\n", n,
                         loops, offset, size);
            std::fflush(stderr);
            QuorBpLogDump(&shared.reference[offset], static_cast<int>(size), "&_ref[offset]", 0,
                          "_test_loop", __LINE__);
            QuorBpLogDump(buf, static_cast<int>(size), "buf", 0, "_test_loop", __LINE__);
            stats.compareErrors.fetch_add(1, std::memory_order_relaxed);
        }
        // Failed reads and mismatches count as loops too. Relaxed order is enough, because each
        // slot has one writer and no other data depends on the counters.
        stats.loops.fetch_add(1, std::memory_order_relaxed);
        bpSleepMs(args.delay);
        if (args.mutex != 0) {
            // Only serialised mode still owns the lock here, and unlocking one not owned would
            // throw. The pause comes after the unlock so that another worker can get in.
            held.unlock();
            bpSleepMs(bpScaledMs(mutexPauseMs));
        }
    }
}

} // namespace

int parseArguments(int argc, char** argv, Arguments& args, unsigned flags)
{
    return argp_parse(&parser, argc, argv, flags, nullptr, &args);
}

uint32_t _get_rand(uint32_t min, uint32_t max)
{
    if (min > max) {
        __assert_fail("min <= max", __FILE__, __LINE__, __func__);
    }
    // value stays 0 when the device cannot be opened or read, and the result is then min.
    uint64_t value = 0;
    if (FILE* f = std::fopen(bmc::rooted("/dev/urandom").c_str(), "rbe")) {
        if (std::fread(&value, sizeof value, 1, f) != 1) {
            value = 0;
        }
        std::fclose(f);
    }
    // For 1 to 255 the span is 255, so a value of 256 gives 1 + 256 % 255 = 2. The full range 0 to
    // 4294967295 wraps the span to 0, which cannot be a divisor, so the low 32 bits are used
    // directly.
    const uint32_t span = max - min + 1;
    return span == 0 ? min + static_cast<uint32_t>(value)
                     : min + static_cast<uint32_t>(value % span);
}

int readReference(const Arguments& args, Shared& shared)
{
    try {
        BpParms parms(args.planar);
        bpI2CApi api(parms, args.planar, args.pout);
        if (api.sepWriteRead(0, 0, nullptr, registerCount, shared.reference) != 0) {
            write("\test vect 1 error detected\n");
            return 1;
        }
        bpSleepMs(args.delay);
        // The second read overwrites the first without comparing them, and what it stores is the
        // reference. It must be complete before workers start, since they may read it without the
        // lock.
        if (api.sepWriteRead(0, 0, nullptr, registerCount, shared.reference) != 0) {
            write("\test vect 2 error detected\n");
            return 1;
        }
        write("test vector created\n");
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "lengh error:%s\n", e.what());
        std::fflush(stderr);
        return 1;
    } catch (...) {
        // BpParms throws a plain integer when it refuses its file, not a std::exception, so that
        // failure ends up here.
        write("TBD \n");
        return 1;
    }
    return 0;
}

void worker(const Arguments& args, Shared& shared)
{
    std::unique_ptr<BpParms> parms;
    std::unique_ptr<bpI2CApi> api;
    try {
        parms = std::make_unique<BpParms>(args.planar);
        api = std::make_unique<bpI2CApi>(*parms, args.planar, args.pout);
    } catch (...) {
        std::fprintf(stderr, "worker: no i2c handle for planar %d pout %d, stopping\n", args.planar,
                     args.pout);
        end(1);
    }
    int n = 0;
    {
        // The number is the order of starting, 0 first. The block ends before the loop because
        // _test_loop locks the same mutex, which is not recursive.
        std::lock_guard hold(shared.lock);
        n = shared.workerCounter++;
        std::fprintf(stderr, "\nthread %d starting\n", n);
        std::fflush(stderr);
    }
    _test_loop(args, shared, *api, n);
}

void report(const Arguments& args, Shared& shared)
{
    // In serialised mode this waits until a worker finishes its loop, delay included. Otherwise
    // workers go on counting while the lines are printed, so the figures are not one snapshot.
    std::lock_guard hold(shared.lock);
    std::fprintf(stderr, "\n\n%s\n", rule);
    std::fflush(stderr);
    std::fprintf(stderr, "OPTIONS:\n\tplanar:%d\n\tpout: %d\n\tdelay: %d\n\tmutex: %d\n",
                 args.planar, args.pout, args.delay, args.mutex);
    std::fflush(stderr);
    write("\n");
    for (int i = 0; i < args.threads; ++i) {
        const Statistics& s = shared.stats[i];
        std::fprintf(stderr, "thread: %3d, loops: %6d, i2c errs: %3d, cmp errs: %3d\n", i,
                     s.loops.load(std::memory_order_relaxed),
                     s.i2cErrors.load(std::memory_order_relaxed),
                     s.compareErrors.load(std::memory_order_relaxed));
        std::fflush(stderr);
    }
    std::fprintf(stderr, "%s\n\n", rule);
    std::fflush(stderr);
}

} // namespace bmc::baylink
