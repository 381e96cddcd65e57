// What one more sensor object costs a daemon's memory: N objects with the
// four interfaces of a discrete sensor (Value with its method, the IPMI
// description, the state, the association; 17 properties), made through
// the layer and, as the baseline, through sdbus-c++ alone (one object per
// path holding the four interfaces, as a plain sdbus-c++ program has it),
// each in a process of its own on one private bus.
//
//     objects_bench [objects] [rounds]
//
// Each child makes the objects in steps of `objects` (default 100), `rounds`
// times (default 3), and prints, per object, the heap in use
// (mallinfo2's uordblks) and the private memory (smaps_rollup) that each
// step added, so start-up is left out.

#include "dbus/connection.hpp"
#include "dbus/interface.hpp"
#include "testing/private_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Associations = std::vector<sdbus::Struct<std::string, std::string, std::string>>;

// Both sensor types register under these four names, so the two measurements publish the same
// interfaces.
constexpr const char* valueName = "xyz.openbmc_project.Sensor.Value";
constexpr const char* propertiesName = "xyz.openbmc_project.Sensor.Properties";
constexpr const char* stateName = "xyz.openbmc_project.Sensor.DiscreteState";
constexpr const char* associationName = "xyz.openbmc_project.Association.Definitions";

// The index is what makes a path unique: 7 gives a path ending in Rail_7.
std::string pathOf(int i)
{
    return "/xyz/openbmc_project/sensors/railokprobes/Rail_" + std::to_string(i);
}

// Sums the process's clean and dirty private pages in kB. When the file cannot be opened the loop
// body never runs and the result is 0.
long privateKb()
{
    std::ifstream in("/proc/self/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match at the start of the line only, which makes it a prefix
        // test.
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            // atol skips the padding after the colon and stops at the unit, so "Private_Dirty:
            // 1234 kB" adds 1234.
            total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

// The sensor as the discrete framework makes it.
struct LayerSensor
{
    std::shared_ptr<bmc::dbus::Interface> value, properties, state, association;

    // Each interface gets its properties and methods first and is initialized last.
    LayerSensor(bmc::dbus::ObjectServer& server, const std::string& path)
    {
        using bmc::dbus::Perm;
        value = server.addInterface(path, valueName);
        properties = server.addInterface(path, propertiesName);
        state = server.addInterface(path, stateName);
        association = server.addInterface(path, associationName);
        value->registerProperty("MaxValue", 0.0);
        value->registerProperty("MinValue", 0.0);
        // Of the properties here, this is the one registered as writable; its setter stores
        // whatever is requested.
        value->registerProperty(
            "Value", 1.0, Perm::writable,
            bmc::dbus::Setter<double>([](const double& requested, double& stored) {
                stored = requested;
                return true;
            }));
        value->registerMethod("updateBitValue", [](double, uint16_t) {});
        value->initialize();
        // The braced uint8_t fixes the property's type; a plain 0 would be deduced as int.
        for (const char* m : {"SensorType", "EventType", "EntityId", "EntityInstance"}) {
            properties->registerProperty(m, uint8_t{0});
        }
        for (const char* m : {"AssertionMask", "DeassertionMask", "ReadingMask"}) {
            properties->registerProperty(m, uint16_t{0});
        }
        properties->initialize();
        state->registerProperty("Enabled", uint8_t{1});
        state->registerProperty("Asserted", uint16_t{1});
        state->registerProperty("Deasserted", uint16_t{0});
        state->registerProperty("AssertedAlarm", false);
        state->registerProperty("DeassertedAlarm", false);
        state->initialize();
        association->registerProperty(
            "Associations",
            Associations{{"chassis", "all_sensors", "/xyz/openbmc_project/sensors/railokprobes"}});
        association->initialize();
    }
};

// The same object on sdbus-c++ alone.
struct RawSensor
{
    std::unique_ptr<sdbus::IObject> object;
    // Backs the Value property. The other getters return constants and need no storage.
    double value = 1.0;

    // The Value getter and setter capture this, so a RawSensor must stay at its address once
    // built. The caller holds it by unique_ptr, so a growing vector moves pointers and not
    // sensors.
    RawSensor(sdbus::IConnection& bus, const std::string& path)
        : object(sdbus::createObject(bus, path))
    {
        auto& o = *object;
        o.registerProperty("MaxValue").onInterface(valueName).withGetter([] { return 0.0; });
        o.registerProperty("MinValue").onInterface(valueName).withGetter([] { return 0.0; });
        o.registerProperty("Value")
            .onInterface(valueName)
            .withGetter([this] { return value; })
            .withSetter([this](const double& v) { value = v; });
        o.registerMethod("updateBitValue")
            .onInterface(valueName)
            .implementedAs([](double, uint16_t) {});
        for (const char* m : {"SensorType", "EventType", "EntityId", "EntityInstance"}) {
            // sdbus-c++ derives the D-Bus type from the getter's return type: uint8_t gives a
            // byte, where a plain 0 would give an int32.
            o.registerProperty(m).onInterface(propertiesName).withGetter([] { return uint8_t{0}; });
        }
        for (const char* m : {"AssertionMask", "DeassertionMask", "ReadingMask"}) {
            o.registerProperty(m).onInterface(propertiesName).withGetter([] {
                return uint16_t{0};
            });
        }
        o.registerProperty("Enabled").onInterface(stateName).withGetter([] { return uint8_t{1}; });
        o.registerProperty("Asserted").onInterface(stateName).withGetter([] {
            return uint16_t{1};
        });
        o.registerProperty("Deasserted").onInterface(stateName).withGetter([] {
            return uint16_t{0};
        });
        o.registerProperty("AssertedAlarm").onInterface(stateName).withGetter([] { return false; });
        o.registerProperty("DeassertedAlarm").onInterface(stateName).withGetter([] {
            return false;
        });
        o.registerProperty("Associations").onInterface(associationName).withGetter([] {
            return Associations{
                {"chassis", "all_sensors", "/xyz/openbmc_project/sensors/railokprobes"}};
        });
        // Has to follow the last registration, as this is what puts the collected members on the
        // bus.
        o.finishRegistration();
        // The signal is sent on behalf of an object manager at or above the path, so the one at
        // "/" must exist before the first sensor is made.
        o.emitInterfacesAddedSignal();
    }
};

// Calls make with an index that keeps counting across rounds, so no path repeats: with 100 objects
// and 3 rounds the second round makes 100 to 199. What make creates must stay alive, or the growth
// would not show.
template <typename Make>
int measure(const char* what, int objects, int rounds, Make make)
{
    std::printf("%-18s", what);
    int made = 0;
    for (int r = 0; r < rounds; ++r) {
        // Both baselines are taken anew each round, so a round reports its own growth and not that
        // of earlier ones.
        const size_t heap = mallinfo2().uordblks;
        const long priv = privateKb();
        for (int i = 0; i < objects; ++i) {
            make(made++);
        }
        // The kernel's kB is 1024 bytes: 512 kB more over 100 objects prints as 5243 B.
        std::printf("  %6.0f B heap, %6.0f B private",
                    (mallinfo2().uordblks - heap) / double(objects),
                    (privateKb() - priv) * 1024.0 / objects);
    }
    std::printf("  (per object, each step of %d)\n", objects);
    // The child leaves through _Exit, which does not flush stdio; without this, output to a pipe
    // or file would be lost.
    std::fflush(stdout);
    return 0;
}

// Runs body in a forked process and returns its exit status, or 1 when a signal ended it. The wait
// keeps the two measurements from overlapping.
int inChild(const std::function<int()>& body)
{
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // _Exit skips static destructors and exit handlers, and main's own objects, such as the
        // bus, are not destroyed in the child. The locals of body are, since it has returned.
        std::_Exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const int objects = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // atoi gives 0 for text that is not a number, so that ends here too.
    if (objects < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: objects_bench [objects] [rounds]\n");
        return 2;
    }
    // Created before the first fork and destroyed after both children have been waited for.
    bmc::testing::PrivateBus bus;
    int failed = inChild([&] {
        boost::asio::io_context io;
        auto conn = bmc::dbus::Connection::system(io);
        bmc::dbus::ObjectServer server(conn);
        server.addManager("/");
        // Declared last, so the sensors are destroyed before the server and the connection.
        std::vector<std::unique_ptr<LayerSensor>> sensors;
        return measure("layer", objects, rounds, [&](int i) {
            sensors.push_back(std::make_unique<LayerSensor>(server, pathOf(i)));
            // Runs the handlers that are ready without waiting for more. Doing so after each
            // object keeps that work inside the measured step.
            io.poll(); // what the layer queued for the loop
        });
    });
    // The |= does not short-circuit, so the baseline is measured even when the first child failed.
    failed |= inChild([&] {
        auto conn = sdbus::createSystemBusConnection();
        // Matches the manager the layer's child adds at "/", so both sides carry one.
        auto manager = sdbus::createObject(*conn, "/");
        manager->addObjectManager();
        std::vector<std::unique_ptr<RawSensor>> sensors;
        return measure("sdbus-c++ alone", objects, rounds, [&](int i) {
            sensors.push_back(std::make_unique<RawSensor>(*conn, pathOf(i)));
        });
    });
    return failed;
}
