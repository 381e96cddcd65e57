#pragma once

// The threshold sensor object every threshold daemon derives its sensors
// from: the reading with its range and unit, warning and critical
// thresholds with their alarms, availability, operational status, value
// mutability and the association to the board's inventory.
//
// The derived class reads the hardware and hands each reading to
// publishReading(); Sensor decides whether the reading is trusted (host
// power and POST state), publishes it when it has moved far enough, runs the
// threshold check and keeps the decorations right. It also serves the
// outside writes of Value, Available and the thresholds.
//
// The sensor owns its interfaces (they leave the bus with it) and its poll
// timer: a derived class only reads its source and arms the next poll with
// schedulePoll().

#include "dbus/connection_fwd.hpp"
#include "dbus/interface.hpp"
#include "threshold/poll.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bmc::threshold {

inline constexpr const char* valueInterfaceName = "xyz.openbmc_project.Sensor.Value";
inline constexpr const char* warningInterfaceName = "xyz.openbmc_project.Sensor.Threshold.Warning";
inline constexpr const char* criticalInterfaceName =
    "xyz.openbmc_project.Sensor.Threshold.Critical";
inline constexpr const char* associationInterfaceName =
    "xyz.openbmc_project.Association.Definitions";
inline constexpr const char* availabilityInterfaceName =
    "xyz.openbmc_project.State.Decorator.Availability";
inline constexpr const char* operationalInterfaceName =
    "xyz.openbmc_project.State.Decorator.OperationalStatus";
inline constexpr const char* valueMutabilityInterfaceName =
    "xyz.openbmc_project.Sensor.ValueMutability";

// With this file present, outside writes of a sensor's Value are accepted.
inline constexpr const char* overrideMarkerFile = "/usr/local/etc/xrev_fw";

enum class ThresholdLevel : int32_t
{
    warning = 0,
    critical = 1
};

enum class ThresholdDirection : int32_t
{
    high = 0,
    low = 1 // any non-zero value counts as low
};

// What setInitialProperties throws for a sensor that is not on the bus.
class NotOnBus : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ThresholdEntry
{
    ThresholdLevel level;
    ThresholdDirection direction;
    double value;
    double hysteresis; // NaN: the sensor's default, filled in by setInitialProperties
};

// When readings are trusted.
enum class ReadGate : int32_t
{
    hostOn = 0,          // while the host is powered on
    hostOnAfterPost = 1, // and only after POST has completed
    always = 2           // any other value
};

using Association = sdbus::Struct<std::string, std::string, std::string>;

// The alarm of a threshold's level and direction, as an index of
// Sensor::alarms: (warning, high) 0, (warning, low) 1, (critical, high) 2,
// (critical, low) 3.
inline std::size_t alarmSlot(ThresholdLevel level, ThresholdDirection direction)
{
    return (level == ThresholdLevel::critical ? 2 : 0) +
           (direction != ThresholdDirection::high ? 1 : 0);
}

class Sensor
{
public:
    // `name` is kept with every run of characters other than letters,
    // digits, '_' and '/' replaced by one '_'.
    Sensor(const std::string& name, std::string configPath, std::string configInterface,
           std::vector<ThresholdEntry>&& thresholds, std::shared_ptr<dbus::Connection> conn,
           double maxValue, double minValue, ReadGate readGate, bool externallySettable = false,
           bool valueMutable = false);
    // Withdraws the interfaces the daemon added (Warning, Critical, Value,
    // Associations, in that order) and stops the polling; the decorations
    // leave the bus with their handles.
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // The check after every trusted reading and accepted outside write of
    // Value: evaluateThresholds() on this sensor.
    virtual void runThresholdCheck();

    // Registers every property and puts every interface of the sensor on the
    // bus; called once, right after the daemon has added sensorInterface,
    // the threshold interfaces it needs and associationInterface. Throws
    // NotOnBus when the Value interface could not go on the bus (its object
    // path is taken): nobody could see the sensor, so it is not kept.
    void setInitialProperties(const std::shared_ptr<dbus::Connection>& conn,
                              const std::string& unit, const std::string& label = "",
                              std::size_t thresholdSize = 0);

    // Every reading goes through here; NaN is allowed.
    void publishReading(double newValue);

    // A reading that could not be taken: published as NaN, and the sensor
    // is marked not functional until the next good trusted reading. While
    // readings are trusted the sensor is available, whatever came before:
    // NaN, Functional false, Available true. A failure that persists is
    // published once: the polls that fail after it send nothing.
    void publishReadFailure();

    // Reports a refused outside write and throws EACCES as std::system_error.
    [[noreturn]] void refuseExternalSet() const;

    // The custom setters of Value, Available and the threshold properties.
    bool onValueSet(const double& request, double& stored, dbus::Write who);
    bool onAvailableSet(const bool& request, bool& stored);
    bool onThresholdWrite(std::size_t entry, std::size_t count, const std::string& label,
                          const double& request, double& stored);

    std::string name;
    std::string configPath;
    std::string configInterface;
    bool externallySettable;
    bool valueMutable;
    double maxValue;
    double minValue;
    std::vector<ThresholdEntry> thresholds;
    std::shared_ptr<dbus::Interface> sensorInterface;
    std::shared_ptr<dbus::Interface> warningInterface;
    std::shared_ptr<dbus::Interface> criticalInterface;
    std::shared_ptr<dbus::Interface> associationInterface;
    std::shared_ptr<dbus::Interface> availableInterface;
    std::shared_ptr<dbus::Interface> operationalInterface;
    std::shared_ptr<dbus::Interface> valueMutabilityInterface;
    // The daemon's own writes of Value, Available and Functional.
    dbus::PropertyRef<double> valueProperty_;
    dbus::PropertyRef<bool> availableProperty_;
    dbus::PropertyRef<bool> functionalProperty_;
    double value;
    double rawReading;
    bool externallyOverridden = false;
    double defaultHysteresis;
    double publishDelta;
    std::shared_ptr<dbus::Connection> dbusConnection;
    ReadGate readGate;
    // What each alarm property holds (see alarmSlot): the check writes an
    // alarm only when it changes.
    std::array<bool, 4> alarms{};

protected:
    // Arms the poll timer for `period` (time-scaled); when it expires,
    // `read` runs on this sensor if it still exists. S is the derived class,
    // which is enable_shared_from_this of itself. The time scale is the
    // process's, read from its environment when the sensor first polls at
    // this period, not again at every poll.
    template <typename S, typename Rep, typename Ratio>
    void schedulePoll(std::chrono::duration<Rep, Ratio> period, void (S::*read)())
    {
        const auto unscaled = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
        if (unscaled != pollPeriod_) {
            pollPeriod_ = unscaled;
            scaledPollPeriod_ = bmc::scaled(unscaled);
        }
        threshold::armPoll(pollTimer_, scaledPollPeriod_, static_cast<S*>(this)->weak_from_this(),
                           read);
    }

private:
    bool readingTrusted() const;
    void writeValue(double v);
    // Functional and Available as the sensor's own writes leave them; each
    // is written only when it changes.
    void setFunctional(bool functional);
    void setAvailable(bool available);

    boost::asio::steady_timer pollTimer_;
    std::chrono::nanoseconds pollPeriod_{-1}; // the period scaledPollPeriod_ is of
    std::chrono::nanoseconds scaledPollPeriod_{0};
    bool functional_ = true;
    bool available_ = true;
    // The last publication was a read failure of a trusted reading.
    bool failurePublished_ = false;
};

} // namespace bmc::threshold
