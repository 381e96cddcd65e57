// Round trips per second of ProcessSELEvent on eventfanout against a raw
// sd-bus service doing the same work (the same method: it emits the same
// SignalSELEvent with the record, then replies true), from one client on one
// private bus.
//
//   eventfanout_roundtrip [--seconds S] [--rounds N] [--listeners K]
//
// Each round measures both services for S seconds, in alternating order;
// the medians of the rates and of the rounds' ratios are printed. K listener
// processes subscribe to SignalSELEvent of both services and drain it, as
// the sensor daemons do on a controller.

#include "testing/private_bus.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef EVENTFANOUT_PATH
#error "EVENTFANOUT_PATH must name the built daemon"
#endif

namespace {

constexpr const char* fanoutName = "xyz.openbmc_project.sel-broadcast";
constexpr const char* fanoutPath = "/xyz/openbmc_project/sel_broadcast";
constexpr const char* fanoutInterface = "xyz.openbmc_project.sel";
// The raw service serves the same object and interface under its own name.
constexpr const char* rawName = "bmc.test.Echo";

const uint8_t record[16] = {0x20, 0x00, 0x04, 0x00, 0x04, 0x1a, 0x06, 0x00,
                            0x32, 0x6f, 0x01, 0x02, 0xff, 0xff, 0xff, 0xff};

void fail(const char* what, int r)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(-r));
    std::exit(1);
}

// ProcessSELEvent on raw sd-bus: the record goes out as SignalSELEvent,
// then the reply says it was taken.
int processSelEvent(sd_bus_message* m, void*, sd_bus_error*)
{
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) {
        return r;
    }
    sd_bus* bus = sd_bus_message_get_bus(m);
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(bus, &signal, fanoutPath, fanoutInterface, "SignalSELEvent");
    if (r >= 0) {
        r = sd_bus_message_append_array(signal, 'y', data, size);
    }
    if (r >= 0) {
        r = sd_bus_send(bus, signal, nullptr);
    }
    sd_bus_message_unref(signal);
    if (r < 0) {
        return r;
    }
    return sd_bus_reply_method_return(m, "b", 1);
}

const sd_bus_vtable rawVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ProcessSELEvent", "ay", "b", processSelEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SignalSELEvent", "ay", 0),
    SD_BUS_VTABLE_END,
};

[[noreturn]] void serve(sd_bus* bus)
{
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            fail("sd_bus_process", r);
        }
        if (r == 0) {
            r = sd_bus_wait(bus, UINT64_MAX);
            if (r < 0) {
                fail("sd_bus_wait", r);
            }
        }
    }
}

// The raw service: one raw sd-bus connection, one vtable, one loop.
[[noreturn]] void runRaw()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fail("sd_bus_open_system", r);
    }
    r = sd_bus_add_object_vtable(bus, nullptr, fanoutPath, fanoutInterface, rawVtable, nullptr);
    if (r < 0) {
        fail("sd_bus_add_object_vtable", r);
    }
    r = sd_bus_request_name(bus, rawName, 0);
    if (r < 0) {
        fail("sd_bus_request_name", r);
    }
    serve(bus);
}

// A listener of both services' SignalSELEvent that does nothing with the
// records.
[[noreturn]] void runListener()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fail("sd_bus_open_system", r);
    }
    for (const char* sender : {fanoutName, rawName}) {
        r = sd_bus_match_signal(bus, nullptr, sender, fanoutPath, fanoutInterface, "SignalSELEvent",
                                nullptr, nullptr);
        if (r < 0) {
            fail("sd_bus_match_signal", r);
        }
    }
    serve(bus);
}

class Children
{
public:
    ~Children()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    template <typename F>
    pid_t start(F body)
    {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        pids_.push_back(pid);
        return pid;
    }

private:
    std::vector<pid_t> pids_;
};

bool hasOwner(sd_bus* bus, const char* name)
{
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name);
    if (r >= 0) {
        r = sd_bus_message_read(reply, "b", &has);
    }
    sd_bus_message_unref(reply);
    return r >= 0 && has != 0;
}

void waitForNames(sd_bus* bus)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hasOwner(bus, fanoutName) || !hasOwner(bus, rawName)) {
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("the services did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Listeners subscribe right after connecting; the warm-up calls that
    // follow give them time to be in place before anything is measured.
}

// Calls made to each service, the warm-up included: a callgrind count of
// a service's process divided by its number is its instructions per call.
long fanoutCalls = 0;
long rawCalls = 0;

// One call; throws when the reply is not the expected one.
void callOnce(sd_bus* bus, bool fanout)
{
    ++(fanout ? fanoutCalls : rawCalls);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, fanout ? fanoutName : rawName, fanoutPath,
                                           fanoutInterface, "ProcessSELEvent");
    if (r >= 0) {
        r = sd_bus_message_append_array(call, 'y', record, sizeof record);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) {
        r = sd_bus_call(bus, call, 0, &error, &reply);
    }
    int accepted = 0;
    const bool good = r >= 0 && sd_bus_message_read(reply, "b", &accepted) >= 0 && accepted != 0;
    const std::string what = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    if (!good) {
        throw std::runtime_error(std::string(fanout ? "eventfanout" : "raw service") +
                                 ": ProcessSELEvent failed: " + what);
    }
}

// Time the process has spent on a CPU, in microseconds.
double cpuMicros(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    unsigned long long ns = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu", &ns) != 1) {
            ns = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(ns) / 1000.0;
}

pid_t busDaemonPid(sd_bus* bus)
{
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &reply, "s", "org.freedesktop.DBus");
    if (r >= 0) {
        r = sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    if (r < 0) {
        fail("GetConnectionUnixProcessID", r);
    }
    return static_cast<pid_t>(pid);
}

struct Phase
{
    double rate;       // calls per second
    double serviceCpu; // CPU microseconds per call of the called service
    double busCpu;     // and of the bus daemon
};

Phase measure(sd_bus* bus, bool fanout, double seconds, pid_t service, pid_t busDaemon);

double callsPerSecond(sd_bus* bus, bool fanout, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long calls = 0;
    auto now = start;
    while (now < end) {
        // Check the clock every few calls only.
        for (int i = 0; i < 64; ++i) {
            callOnce(bus, fanout);
        }
        calls += 64;
        now = std::chrono::steady_clock::now();
    }
    return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

Phase measure(sd_bus* bus, bool fanout, double seconds, pid_t service, pid_t busDaemon)
{
    const double service0 = cpuMicros(service);
    const double bus0 = cpuMicros(busDaemon);
    const double rate = callsPerSecond(bus, fanout, seconds);
    const double calls = rate * seconds;
    return {rate, (cpuMicros(service) - service0) / calls, (cpuMicros(busDaemon) - bus0) / calls};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 2.0;
    int rounds = 5;
    int listeners = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        } else if (option == "--listeners") {
            listeners = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0 || seconds <= 0 || rounds <= 0 || listeners < 0) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--listeners K]\n", argv[0]);
        return 2;
    }

    try {
        bmc::testing::PrivateBus privateBus;
        Children children;
        const pid_t rawPid = children.start(runRaw);
        const pid_t fanoutPid = children.start([] {
            ::execl(EVENTFANOUT_PATH, "eventfanout", static_cast<char*>(nullptr));
            ::_exit(127);
        });
        for (int i = 0; i < listeners; ++i) {
            children.start(runListener);
        }

        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            fail("sd_bus_open_system", r);
        }
        waitForNames(bus);
        const pid_t busPid = busDaemonPid(bus);
        for (int i = 0; i < 1000; ++i) {
            callOnce(bus, true);
            callOnce(bus, false);
        }

        std::vector<Phase> fanout;
        std::vector<Phase> raw;
        std::vector<double> ratio;
        std::printf("round  eventfanout/s   raw/s  ratio  CPU us per call: eventfanout   raw  "
                    "bus(eventfanout)  bus(raw)\n");
        for (int round = 0; round < rounds; ++round) {
            const bool fanoutFirst = round % 2 == 0;
            auto first =
                measure(bus, fanoutFirst, seconds, fanoutFirst ? fanoutPid : rawPid, busPid);
            auto second =
                measure(bus, !fanoutFirst, seconds, fanoutFirst ? rawPid : fanoutPid, busPid);
            const Phase& f = fanoutFirst ? first : second;
            const Phase& e = fanoutFirst ? second : first;
            fanout.push_back(f);
            raw.push_back(e);
            ratio.push_back(f.rate / e.rate);
            std::printf("%5d  %13.0f  %6.0f  %5.2f  %28.1f  %4.1f  %16.1f  %9.1f\n", round + 1,
                        f.rate, e.rate, ratio.back(), f.serviceCpu, e.serviceCpu, f.busCpu,
                        e.busCpu);
        }
        auto of = [](const std::vector<Phase>& phases, double Phase::*field) {
            std::vector<double> v;
            for (const auto& p : phases) {
                v.push_back(p.*field);
            }
            return median(v);
        };
        // The two services of a round ran back to back: the median of the
        // rounds' ratios is less exposed to the machine's other load.
        std::printf("median eventfanout %.0f/s, raw %.0f/s, ratio %.2f (listeners: %d)\n",
                    of(fanout, &Phase::rate), of(raw, &Phase::rate), median(ratio), listeners);
        std::printf("median CPU per call: eventfanout %.1f us, raw %.1f us; bus daemon %.1f us "
                    "(eventfanout), %.1f us (raw)\n",
                    of(fanout, &Phase::serviceCpu), of(raw, &Phase::serviceCpu),
                    of(fanout, &Phase::busCpu), of(raw, &Phase::busCpu));
        std::printf("calls made: eventfanout %ld, raw %ld (warm-up included)\n", fanoutCalls,
                    rawCalls);
        sd_bus_flush_close_unref(bus);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
