/*
 * Reads thresholds from a sensor's configuration, compares readings with them to drive the alarm
 * properties, and writes a changed threshold back to the configuration object.
 * readThresholdsFromConfig lets through one entry for each pair of level and direction, and
 * evaluateThresholds relies on that, because it keeps a single held state per pair in
 * sensor.alarms. Writing back takes two asynchronous steps: storeThresholdInConfig asks for the
 * properties of each numbered candidate, and the reply handler sends a Set when they match the
 * entry. The assert log counters are shared by the whole process.
 */
#include "threshold/thresholds.hpp"

#include "dbus/connection.hpp"
#include "dbus/variant.hpp"
#include "lineout/lineout.hpp"

#include <array>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <systemd/sd-bus.h>

namespace bmc::threshold {

namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// An alarm state that the first pass of evaluateThresholds decided on. The second pass applies it
// if it differs from the state the sensor already holds.
struct Change
{
    ThresholdLevel level;
    ThresholdDirection direction;
    bool asserted;
};

// Counts one assert evaluation and tells whether it may still be logged.
bool countAssert(int32_t& count)
{
    // The counter stops at assertLogLimit + 1, so it cannot overflow however long the process
    // runs. The call that brings it to the limit still returns true; the next one stores limit + 1
    // and returns false, as do those after it.
    if (count < assertLogLimit + 1) {
        ++count;
    }
    return count <= assertLogLimit;
}

void logAssert(const Sensor& sensor, const char* which, double threshold, double v)
{
    bmc::err() << "Sensor " << sensor.name << " " << which << " threshold " << threshold
               << " assert: value " << v << " raw data " << sensor.rawReading << "\n";
}

// The errno behind a D-Bus error, in the form "system:<number>".
std::string errorCode(const sdbus::Error& e)
{
    // sd_bus_error_set_const keeps the pointers without copying the texts, so raw may be used only
    // while e is alive, and there is nothing to free.
    sd_bus_error raw = SD_BUS_ERROR_NULL;
    sd_bus_error_set_const(&raw, e.getName().c_str(), e.getMessage().c_str());
    // The errno is looked up from the error name. org.freedesktop.DBus.Error.AccessDenied, for
    // example, gives EACCES, which comes out as "system:13" on Linux.
    const int errnum = sd_bus_error_get_errno(&raw);
    const std::error_code code(errnum, std::system_category());
    return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

void reportSetFailure(const sdbus::Error& e)
{
    bmc::err() << "Error setting threshold " << errorCode(e) << "\n";
}

const ConfigValue* find(const SensorConfigProperties& properties, const char* key)
{
    // The pointer refers into the map, so it holds only as long as the map is neither changed nor
    // destroyed. A missing key gives null, which callers must test.
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

// Whether one threshold sub-interface of the configuration object is the
// one `entry` came from. Values of a type the conversions refuse make it
// no match.
bool isWriteBackTarget(const SensorConfigProperties& properties, const ThresholdEntry& entry,
                       const std::string& label, const std::string& name)
{
    try {
        // With an empty label the choice rests on severity and direction alone.
        if (!label.empty()) {
            const ConfigValue* l = find(properties, "Label");
            if (l == nullptr) {
                bmc::err() << "No label in threshold configuration\n";
                return false;
            }
            if (ConfigValueToString(*l) != label) {
                return false;
            }
        }
        const ConfigValue* severity = find(properties, "Severity");
        const ConfigValue* value = find(properties, "Value");
        const ConfigValue* direction = find(properties, "Direction");
        if (severity == nullptr || value == nullptr || direction == nullptr) {
            bmc::err() << "Malformed threshold in configuration\n";
            return false;
        }
        const auto level = static_cast<uint32_t>(entry.level);
        if (ConfigValueToUnsigned(*severity) != level) {
            return false;
        }
        // These are the texts the configuration uses. A direction that is neither high nor low
        // becomes "err", which neither of those two texts equals.
        const char* wanted = entry.direction == ThresholdDirection::high  ? "greater than"
                             : entry.direction == ThresholdDirection::low ? "less than"
                                                                          : "err";
        return ConfigValueToString(*direction) == wanted;
    } catch (const std::invalid_argument& e) {
        bmc::err() << "Threshold " << name << " not updated: " << e.what() << "\n";
        return false;
    }
}

// Second step of writing back, run once for each candidate's GetAll reply. Each reply is judged by
// itself, with no knowledge of the other candidates, and the Set goes to the same sub-interface
// the properties came from.
void onThresholdConfigObject(const std::weak_ptr<dbus::Connection>& weakConn,
                             const std::string& configPath, const std::string& name,
                             const ThresholdEntry& entry, const std::string& label,
                             const sdbus::Error* error, sdbus::MethodReply& reply)
{
    // A candidate that cannot be read is dropped without a log line. The reply must not be read in
    // this case, since storeThresholdInConfig passes an empty one along with the error.
    if (error != nullptr) {
        return;
    }
    SensorConfigProperties properties;
    try {
        std::map<std::string, sdbus::Variant> raw;
        reply >> raw;
        for (auto& [key, v] : dbus::fromVariantMap<ConfigValue>(raw)) {
            properties.emplace(key, std::move(v));
        }
    } catch (const sdbus::Error&) {
        return;
    }
    if (!isWriteBackTarget(properties, entry, label, name)) {
        return;
    }
    // The handler holds a weak pointer, so a pending reply does not keep the connection alive. If
    // the connection has gone by now, the write is dropped.
    auto conn = weakConn.lock();
    if (!conn) {
        return;
    }
    try {
        // Properties.Set takes the interface, the property and a variant, in that order. A refusal
        // by the service arrives in the lambda, while a failure to send is thrown here; both end
        // in the same log line.
        conn->asyncCall(
            configurationService, configPath, propertiesInterface, "Set",
            [](const sdbus::Error* e, sdbus::MethodReply&) {
                if (e != nullptr) {
                    reportSetFailure(*e);
                }
            },
            std::chrono::microseconds{0}, name, std::string("Value"), sdbus::Variant(entry.value));
    } catch (const sdbus::Error& e) {
        reportSetFailure(e);
    }
}

} // namespace

// One set of counters, made on the first call. The log limit therefore applies to all sensors of
// the process together, separately for high and low asserts.
AssertLogCounts& assertLogCounts()
{
    static AssertLogCounts counts;
    return counts;
}

// Returns the thresholds that were accepted even when others were refused. A value of a type the
// conversions reject throws through here to the caller.
std::vector<ThresholdEntry> thresholdsOfConfig(const SensorConfigInterfaces& interfaces)
{
    std::vector<ThresholdEntry> thresholds;
    if (!readThresholdsFromConfig(interfaces, thresholds)) {
        bmc::err() << "error populating thresholds \n";
    }
    return thresholds;
}

// Appends to `thresholds` and returns false if anything was wrong. A missing Value, Severity or
// Direction ends the reading at once, keeping the entries appended so far, while a refused value
// or a duplicate skips just that one threshold.
bool readThresholdsFromConfig(const SensorConfigInterfaces& interfaces,
                              std::vector<ThresholdEntry>& thresholds)
{
    bool wellFormed = true;
    // Where each level and direction was configured first.
    std::array<const std::string*, 4> taken{};
    for (const auto& [interface, properties] : interfaces) {
        if (interface.find("Thresholds") == std::string::npos) {
            continue;
        }
        const ConfigValue* hysteresis = find(properties, "Hysteresis");
        const ConfigValue* direction = find(properties, "Direction");
        const ConfigValue* severity = find(properties, "Severity");
        const ConfigValue* value = find(properties, "Value");
        // NaN marks a hysteresis that was not configured. The check below looks at the pointer as
        // well, so an absent one is accepted and a configured one that is not finite is refused.
        const double h = hysteresis != nullptr ? ConfigValueToDouble(*hysteresis)
                                               : std::numeric_limits<double>::quiet_NaN();
        if (value == nullptr || severity == nullptr || direction == nullptr) {
            bmc::err() << "Malformed threshold on configuration interface " << interface << "\n";
            return false;
        }
        // Severity 0 is a warning and any other number is critical. Likewise, any direction text
        // but "less than" counts as high.
        const auto level = ConfigValueToUnsigned(*severity) != 0 ? ThresholdLevel::critical
                                                                 : ThresholdLevel::warning;
        const auto dir = ConfigValueToString(*direction) == "less than" ? ThresholdDirection::low
                                                                        : ThresholdDirection::high;
        const double v = ConfigValueToDouble(*value);
        // A threshold that is not a number never asserts its alarm, and one
        // that is not the only one of its level and direction makes the
        // alarm they share follow whichever was checked last.
        const std::string*& first = taken[alarmSlot(level, dir)];
        std::string why;
        if (!std::isfinite(v)) {
            why = "Value is not a finite number";
        } else if (hysteresis != nullptr && !std::isfinite(h)) {
            why = "Hysteresis is not a finite number";
        } else if (first != nullptr) {
            why = "its level and direction are those of " + *first;
        }
        if (!why.empty()) {
            bmc::err() << "Threshold on configuration interface "
                       << interface << " refused: " << why << "\n";
            wellFormed = false;
            continue;
        }
        // The slot is taken only once the threshold is accepted, so a refused one does not block a
        // later valid one of the same level and direction. The pointer refers to a key of
        // `interfaces`, which outlives the loop.
        first = &interface;
        thresholds.push_back(ThresholdEntry{level, dir, v, h});
    }
    return wellFormed;
}

// Works in two passes: the first turns the reading into wanted alarm states, the second applies
// those that differ from the held ones. With a high threshold of 80 and a hysteresis of 2, a
// reading of 80 asserts, one below 78 clears, and 79 changes nothing. A NaN reading fails every
// comparison, so the alarms stay as they are.
void evaluateThresholds(Sensor& sensor)
{
    const double v = sensor.value;
    if (sensor.thresholds.empty()) {
        return;
    }
    auto& counts = assertLogCounts();
    // At most one change per threshold; a sensor has a handful.
    boost::container::small_vector<Change, 4> changes;
    for (const auto& t : sensor.thresholds) {
        if (t.direction == ThresholdDirection::high) {
            if (v >= t.value) {
                changes.push_back({t.level, t.direction, true});
                // This counts evaluations, not transitions: a reading that stays beyond its
                // threshold uses up the log limit even though the alarm is already held.
                if (countAssert(counts.highAssertLogCount)) {
                    logAssert(sensor, "high", t.value, v);
                }
            } else if (v < t.value - t.hysteresis) {
                changes.push_back({t.level, t.direction, false});
            }
        } else if (t.direction == ThresholdDirection::low) {
            if (v <= t.value) {
                changes.push_back({t.level, t.direction, true});
                if (countAssert(counts.lowAssertLogCount)) {
                    logAssert(sensor, "low", t.value, v);
                }
            } else if (v > t.value + t.hysteresis) {
                changes.push_back({t.level, t.direction, false});
            }
        } else {
            bmc::err() << "Error determining threshold direction\n";
        }
    }

    for (const auto& change : changes) {
        const bool high = change.direction == ThresholdDirection::high;
        const bool low = change.direction == ThresholdDirection::low;
        const bool warning = change.level == ThresholdLevel::warning;
        const bool critical = change.level == ThresholdLevel::critical;
        // The first pass lets only high and low through, so what can still be unknown here is the
        // level.
        if (!(warning || critical) || !(high || low)) {
            bmc::err() << "Unknown threshold, level " << static_cast<int32_t>(change.level)
                       << "direction " << static_cast<int32_t>(change.direction) << "\n";
            continue;
        }
        // An alarm that already holds the value is left as it is: no
        // property is touched while the readings stay on one side.
        bool& held = sensor.alarms[alarmSlot(change.level, change.direction)];
        if (held == change.asserted) {
            continue;
        }
        // These two sensors get no high warning alarm from here; their critical and low alarms are
        // handled as usual.
        if (warning && high && (sensor.name == "DTS_CPU" || sensor.name == "Die_CPU")) {
            continue;
        }
        const std::shared_ptr<dbus::Interface>& iface =
            warning ? sensor.warningInterface : sensor.criticalInterface;
        const char* alarm = warning ? (high ? "WarningAlarmHigh" : "WarningAlarmLow")
                                    : (high ? "CriticalAlarmHigh" : "CriticalAlarmLow");
        if (!iface) {
            bmc::out() << "trying to set uninitialized interface" << std::endl;
            continue;
        }
        // The held state changes only after the property was set. If that fails, the next
        // evaluation finds the difference again and retries.
        if (!iface->setProperty(alarm, change.asserted)) {
            continue;
        }
        held = change.asserted;
        try {
            // Sent after the property, so a listener that reads the alarm on this signal finds the
            // new state. The held state is already updated, so a signal that fails is not sent
            // again.
            iface->emitSignal(thresholdAssertedSignal, sensor.name, iface->name(),
                              std::string(alarm), change.asserted, v);
        } catch (const std::exception&) {
            bmc::err() << "Failed to send thresholdAsserted signal with assertValue\n";
        }
    }
}

// First step of writing back. `conn` must not be null, and `count` is the number of sub-interfaces
// to try: 2 asks for ".Thresholds0" and ".Thresholds1", and 0 does nothing.
void storeThresholdInConfig(const std::string& configPath, const std::string& configInterface,
                            const ThresholdEntry& entry,
                            const std::shared_ptr<dbus::Connection>& conn, std::size_t count,
                            const std::string& label)
{
    const std::weak_ptr<dbus::Connection> weakConn = conn;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = configInterface + ".Thresholds" + std::to_string(i);
        // Captured by value, because the reply comes after this function has returned.
        auto done = [weakConn, configPath, name, entry, label](const sdbus::Error* error,
                                                               sdbus::MethodReply& reply) {
            onThresholdConfigObject(weakConn, configPath, name, entry, label, error, reply);
        };
        try {
            conn->asyncCall(configurationService, configPath, propertiesInterface, "GetAll", done,
                            std::chrono::microseconds{0}, name);
        } catch (const sdbus::Error& e) {
            // A call that could not be sent takes the same path as one that failed later, and the
            // loop goes on to the next candidate.
            sdbus::MethodReply none;
            done(&e, none);
        }
    }
}

} // namespace bmc::threshold
