#include "daemon.hpp"

#include "arguments.hpp"
#include "dbus/connection.hpp"
#include "dbus/daemon_runner.hpp"
#include "dbus/interface.hpp"
#include "powerd.hpp"
#include "powerpelma.h"
#include "powerstate.hpp"
#include "prestart.hpp"
#include "startup.hpp"
#include "timesync.hpp"
#include "wattgauge.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace bmc::wattkeeper {

namespace {

// The type name of the exception being handled, without a leading '*';
// "null" when there is none.
const char* currentExceptionType()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr || type->name() == nullptr) {
        return "null";
    }
    const char* name = type->name();
    return name[0] == '*' ? name + 1 : name;
}

void applyArguments(const Arguments& args)
{
    std::fputs(args.startupLine.c_str(), stdout);
    std::fflush(stdout);
    for (const auto& problem : args.problems) {
        std::fprintf(stderr, "wattkeeper: %s\n", problem.c_str());
    }
    if (args.severity) {
        updateSeverity(*args.severity);
    }
    for (int source : args.sources) {
        addLogSource(source);
    }
}

// What runs on the loop: the object, the time and power state followers.
// They go before the connection, in the reverse of their making.
struct Core
{
    explicit Core(const std::shared_ptr<dbus::Connection>& conn) : server(conn) {}
    dbus::ObjectServer server;
    std::unique_ptr<powerd> object;
    std::shared_ptr<TimeSync> timeSync;
    std::shared_ptr<PowerState> powerState;
};

// Start-up from the bus connection on. A power library that does not start
// ends the daemon with exitStartFailed.
std::shared_ptr<Core> startCore(dbus::DaemonControl& control, PowerTaskTable& table)
{
    const auto& conn = control.connection();
    auto core = std::make_shared<Core>(conn);
    core->server.addManager("/");
    conn->requestName(busName);
    if (powerd::instance() == nullptr) {
        core->object = std::make_unique<powerd>(core->server, objectPath);
    }

    buildPowerTaskTable(table);
    powerdInfo = &gPowerdInfo;
    wattsuite_logger(5, sourceMain, "%s, initiating daemon threads\n", "main");
    // The library's threads find the host state in place when they start.
    setPowerOnState(getCurrentPowerState(*conn));
    PowerDPreStart(table, powerdInfo);
    // Samples on this loop once the library is active (generation 5 on).
    obmcPowerMonitor(control.io());
    if (initialize(table) != 0) {
        wattsuite_logger(5, sourceMain, "%s, thread initilization error.\n", "main");
        throw dbus::StartupFailure("thread initialization error", exitStartFailed);
    }

    core->timeSync = TimeSync::create(conn);
    core->timeSync->onBmcTimeTimer();
    core->powerState = PowerState::create(conn, powerdInfo);
    core->powerState->setPowerCapSettingsValue();
    wattsuite_logger(5, sourceMain, "%s, Waiting for dbus powerd-daemon\n", "main");
    core->powerState->start();
    wattsuite_logger(5, sourceMain, "%s, Started powerdSignalHandler\n", "main");
    return core;
}

int reportFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::asio::invalid_service_owner& e) {
        wattsuite_logger(5, sourceMain, "%s, Exception invalid_service_owner (info: %s)\n", "main",
                         e.what());
    } catch (const boost::system::system_error& e) {
        // An error of the loop itself is thrown as a system error.
        wattsuite_logger(5, sourceMain,
                         "%s, Starting hostOnSignalHandler: System_Error exception (info: %s)\n",
                         "main", e.what());
    } catch (const std::exception& e) {
        wattsuite_logger(5, sourceMain, "%s, Exception occured (exception info: %s)\n", "main",
                         currentExceptionType());
        wattsuite_logger(2, sourceMain, "%s, ending on: %s\n", "main", e.what());
    } catch (...) {
        wattsuite_logger(5, sourceMain, "%s, Exception occured (exception info: %s)\n", "main",
                         currentExceptionType());
    }
    return exitException;
}

} // namespace

int runDaemon(int argc, const char* const argv[])
{
    applyArguments(parseArguments(argc, argv));
    // Handed to the library's threads: lives until the process ends.
    static PowerTaskTable table;
    dbus::DaemonOptions options;
    options.failure = reportFailure;
    options.stopped = [] { wattsuite_logger(5, sourceMain, "%s, event loop ended\n", "main"); };
    return dbus::runDaemon(options,
                           [](dbus::DaemonControl& control) { return startCore(control, table); });
}

} // namespace bmc::wattkeeper
