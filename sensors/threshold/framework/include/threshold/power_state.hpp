#pragma once

// The daemon-wide view of the host's power and POST state, learnt from the
// host state and operating-system state services: once by query at start
// and then from their PropertiesChanged signals. Threshold sensors trust
// their readings only while the host is on (and, when they ask for it,
// after POST).

#include "dbus/connection_fwd.hpp"

#include <memory>

namespace bmc::threshold {

inline constexpr const char* hostStateService = "xyz.openbmc_project.State.Host";
inline constexpr const char* hostStatePath = "/xyz/openbmc_project/state/host0";
inline constexpr const char* hostStateInterface = "xyz.openbmc_project.State.Host";
inline constexpr const char* osStateService = "xyz.openbmc_project.State.OperatingSystem";
inline constexpr const char* osStatePath = "/xyz/openbmc_project/state/os";
inline constexpr const char* osStateInterface = "xyz.openbmc_project.State.OperatingSystem.Status";

// Sets up the tracking once per process, on the connection of the first
// call; later calls do nothing. Sends the start-up queries (each tried
// three times, 15 s apart) and follows the two services' signals, and
// queries again whenever one of the services gets a new owner.
void setupPowerMatch(const std::shared_ptr<dbus::Connection>& conn);

// Whether the host counts as powered on. Throws std::runtime_error
// ("Power Match Not Created") before setupPowerMatch.
bool hostPoweredOn();

// Whether POST has completed (the operating-system state is not "Inactive").
bool biosPostComplete();

// Whether the POST-state match exists (setupPowerMatch has run).
bool postMatchCreated();

// Ends the tracking: its matches, timers and pending queries are released,
// and the connection with them. The daemon calls it before its connection
// and loop go; the next setupPowerMatch starts afresh with both flags false.
void releasePowerMatch();

} // namespace bmc::threshold
