// The memory baseline of the board's daemons: a bare sdbus-c++ program,
// as small as a daemon on the library gets: one connection to the system
// bus, one object with one property, and the library's own loop on the
// main thread. What a daemon holds beyond it is the daemon's own (its
// code, our libraries, its objects and heap).

#include <cstdio>
#include <sdbus-c++/sdbus-c++.h>

int main()
{
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto object = sdbus::createObject(*connection, "/xyz/openbmc_project/bench/baseline");
        object->registerProperty("Value")
            .onInterface("xyz.openbmc_project.Bench.Baseline")
            .withGetter([] { return 0.0; });
        object->finishRegistration();
        connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "baseline: %s\n", e.what());
        return 1;
    }
    return 0;
}
