/*
 * Takes a sensor's readings through trust, change and threshold checks to its bus properties, and
 * handles writes arriving from the bus. setInitialProperties() registers the properties and their
 * setters, and has to follow the creation of the Value interface. From then on publishReading() is
 * the common path for good, failed and untrusted readings, and the setters feed back into the same
 * state. An accepted outside write of Value takes the sensor over: hardware readings are dropped
 * from then on. The members value, available_ and functional_ remember what was last published, so
 * that unchanged states are not sent again.
 */
#include "threshold/sensor.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"
#include "sensorutil/sensorutil.hpp"
#include "threshold/power_state.hpp"
#include "threshold/thresholds.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace bmc::threshold {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct ThresholdNames
{
    const char* threshold;
    const char* alarm;
};

ThresholdNames thresholdNames(ThresholdLevel level, ThresholdDirection direction)
{
    // Any direction other than high counts as low, the same rule as in alarmSlot().
    const bool low = direction != ThresholdDirection::high;
    if (level == ThresholdLevel::warning) {
        return low ? ThresholdNames{"WarningLow", "WarningAlarmLow"}
                   : ThresholdNames{"WarningHigh", "WarningAlarmHigh"};
    }
    // Reached for every level other than warning; setInitialProperties() skips unknown levels
    // before it asks for names.
    return low ? ThresholdNames{"CriticalLow", "CriticalAlarmLow"}
               : ThresholdNames{"CriticalHigh", "CriticalAlarmHigh"};
}

} // namespace

// Hysteresis defaults to 1 % of the range and the publishing step is 0.01 % of it: for 0 to 200
// that gives 2 and 0.02. The value starts as NaN, so the first trusted reading is published
// whatever it is. The poll timer is built from the member dbusConnection, which is declared before
// it; the parameter conn has been moved from by then.
Sensor::Sensor(const std::string& name, std::string configPath, std::string configInterface,
               std::vector<ThresholdEntry>&& thresholds, std::shared_ptr<dbus::Connection> conn,
               double maxValue, double minValue, ReadGate readGate, bool externallySettable,
               bool valueMutable)
    : name(sensorutil::escapeName(name)), configPath(std::move(configPath)),
      configInterface(std::move(configInterface)), externallySettable(externallySettable),
      valueMutable(valueMutable), maxValue(maxValue), minValue(minValue),
      thresholds(std::move(thresholds)), value(nan), rawReading(nan),
      defaultHysteresis((maxValue - minValue) * 0.01), publishDelta((maxValue - minValue) * 0.0001),
      dbusConnection(std::move(conn)), readGate(readGate), pollTimer_(dbusConnection->io())
{}

Sensor::~Sensor()
{
    for (auto* iface :
         {&warningInterface, &criticalInterface, &sensorInterface, &associationInterface}) {
        // Each interface has its own try block, so one that fails to leave the bus does not keep
        // the others there. Interfaces the daemon never added are null and skipped.
        try {
            if (*iface) {
                (*iface)->remove();
            }
        } catch (const std::exception& e) {
            bmc::err() << "Sensor " << name << " not withdrawn cleanly: " << e.what() << "\n";
        }
    }
    pollTimer_.cancel();
}

void Sensor::runThresholdCheck()
{
    evaluateThresholds(*this);
}

void Sensor::setInitialProperties(const std::shared_ptr<dbus::Connection>& conn,
                                  const std::string& unit, const std::string& label,
                                  std::size_t thresholdSize)
{
    // The unsigned cast turns negative values into large ones, so only hostOn (0) and
    // hostOnAfterPost (1) start the power tracking; -1 becomes 4294967295 and is treated like
    // always.
    if (static_cast<uint32_t>(readGate) <= static_cast<uint32_t>(ReadGate::hostOnAfterPost)) {
        setupPowerMatch(conn);
    }

    if (associationInterface) {
        std::vector<Association> associations{
            {"chassis", "all_sensors", sensorutil::parentPath(configPath)}};
        associationInterface->registerProperty("Associations", std::move(associations));
        associationInterface->initialize();
    }

    sensorInterface->registerProperty("Unit", unit);
    sensorInterface->registerProperty("MaxValue", maxValue);
    sensorInterface->registerProperty("MinValue", minValue);
    // The setter serves the sensor's own writes as well as outside ones; onValueSet() tells them
    // apart by `who`.
    valueProperty_ = sensorInterface->registerProperty(
        "Value", value, dbus::Perm::writable,
        dbus::Setter<double>([this](const double& request, double& stored, dbus::Write who) {
            return onValueSet(request, stored, who);
        }));

    // An empty label means the thresholds are this sensor's own and their number is used; with a
    // label, the caller's count is passed on to the configuration write instead.
    const std::size_t count = label.empty() ? thresholds.size() : thresholdSize;
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        ThresholdEntry& entry = thresholds[i];
        // Resolved here, before the first threshold check, because a comparison with NaN is false
        // whatever the reading.
        if (std::isnan(entry.hysteresis)) {
            entry.hysteresis = defaultHysteresis;
        }
        std::shared_ptr<dbus::Interface> iface;
        if (entry.level == ThresholdLevel::warning) {
            iface = warningInterface;
        } else if (entry.level == ThresholdLevel::critical) {
            iface = criticalInterface;
        } else {
            bmc::err() << "Unknown threshold level" << static_cast<int32_t>(entry.level) << "\n";
            continue;
        }
        if (!iface) {
            bmc::out() << "trying to set uninitialized interface" << std::endl;
            continue;
        }
        const auto names = thresholdNames(entry.level, entry.direction);
        // The setter keeps the index i, not a reference to the entry, so the order and size of
        // `thresholds` must not change once this has run.
        iface->registerProperty(
            names.threshold, entry.value, dbus::Perm::writable,
            dbus::Setter<double>([this, i, count, label](const double& request, double& stored) {
                return onThresholdWrite(i, count, label, request, stored);
            }));
        // Starts false to agree with the zeroed `alarms` array; the check writes an alarm only
        // when it differs from that array.
        iface->registerProperty(names.alarm, false);
    }

    // The Value interface goes first: when its path is taken, the exception leaves before the
    // threshold interfaces are put on the bus.
    if (!sensorInterface->initialize(true)) {
        bmc::err() << "error initializing value interface\n";
        throw NotOnBus(sensorInterface->path() + " is not on the bus");
    }
    for (auto* iface : {&warningInterface, &criticalInterface}) {
        if (!*iface) {
            continue;
        }
        (*iface)->registerSignal<std::string, std::string, std::string, bool, double>(
            thresholdAssertedSignal);
        // A threshold interface that fails is only reported, and the sensor stays on the bus with
        // its reading.
        if (!(*iface)->initialize()) {
            bmc::err() << (iface == &warningInterface
                               ? "error initializing warning threshold interface\n"
                               : "error initializing critical threshold interface\n");
        }
    }

    const std::string& path = sensorInterface->path();
    if (valueMutable) {
        valueMutabilityInterface =
            dbus::Interface::create(conn, path, valueMutabilityInterfaceName);
        valueMutabilityInterface->registerProperty("Mutable", true);
        if (!valueMutabilityInterface->initialize()) {
            bmc::err() << "error initializing sensor value mutability interface\n";
            valueMutabilityInterface.reset();
        }
    }
    if (!availableInterface) {
        availableInterface = dbus::Interface::create(conn, path, availabilityInterfaceName);
        // Available and, below, Functional start true, matching available_ and functional_; a
        // different start value would make the first change look like no change.
        availableProperty_ = availableInterface->registerProperty(
            "Available", true, dbus::Perm::writable,
            dbus::Setter<bool>([this](const bool& request, bool& stored) {
                return onAvailableSet(request, stored);
            }));
        availableInterface->initialize();
    }
    if (!operationalInterface) {
        operationalInterface = dbus::Interface::create(conn, path, operationalInterfaceName);
        functionalProperty_ = operationalInterface->registerProperty("Functional", true);
        operationalInterface->initialize();
    }
}

bool Sensor::readingTrusted() const
{
    switch (readGate) {
        case ReadGate::hostOn:
            return hostPoweredOn();
        case ReadGate::hostOnAfterPost:
            // biosPostComplete() answers false when there is no tracker, which would pass for a
            // POST still running, so that case is told apart here.
            if (!postMatchCreated()) {
                throw std::runtime_error("Post Match Not Created");
            }
            return biosPostComplete() && hostPoweredOn();
        default:
            return true;
    }
}

void Sensor::writeValue(double v)
{
    if (sensorInterface && !valueProperty_.set(v)) {
        bmc::err() << "error setting property "
                   << "Value"
                   << " to " << v << "\n";
    }
}

void Sensor::setFunctional(bool functional)
{
    // Without the interface nothing is recorded either, so functional_ keeps describing what the
    // property holds.
    if (functional_ == functional || !operationalInterface) {
        return;
    }
    // Remembered only after a successful write, so a failed one is tried again at the next call.
    if (functionalProperty_.set(functional)) {
        functional_ = functional;
    }
}

void Sensor::setAvailable(bool available)
{
    // onAvailableSet keeps available_ as the property holds it.
    if (available_ != available && availableInterface && !availableProperty_.set(available)) {
        bmc::err() << "error setting property Available to " << available << "\n";
    }
}

void Sensor::publishReading(double newValue)
{
    // Any reading ends a run of failures; publishReadFailure() sets the flag again after its own
    // call to this method.
    failurePublished_ = false;
    if (externallyOverridden) {
        return;
    }
    // Untrusted readings become NaN with Available false. The threshold check is skipped, so
    // alarms stay as they were when the host goes off.
    if (!readingTrusted()) {
        setAvailable(false);
        value = nan;
        writeValue(value);
        return;
    }

    // NaN is tested explicitly because a difference with NaN never compares greater. The
    // comparison is with the last published value, so slow drift adds up: with a step of 0.02 and
    // 50.00 published, 50.01 is held back and 50.03 goes out.
    if (std::isnan(value) || std::isnan(newValue) || std::fabs(value - newValue) > publishDelta) {
        value = newValue;
        writeValue(newValue);
    }
    // Runs even when the move was too small to publish; it then sees the last published value, not
    // newValue.
    runThresholdCheck();
    // A NaN reading leaves both properties alone; publishReadFailure() decides them for a failed
    // read.
    if (!std::isnan(newValue)) {
        setFunctional(true);
        setAvailable(true);
    }
}

void Sensor::publishReadFailure()
{
    if (externallyOverridden) {
        return;
    }
    // Read once, before publishing, so that the early return, Available and the remembered flag
    // all rest on the same answer.
    const bool trusted = readingTrusted();
    if (trusted && failurePublished_) {
        // Already on the bus: NaN and not functional.
        return;
    }
    publishReading(nan);
    // Follows publishReading(), which leaves Functional alone for NaN.
    setFunctional(false);
    if (trusted) {
        // A trusted reading that failed: the sensor is there and broken,
        // whatever an untrusted spell before (the host off, the daemon
        // started before the host state was known) left in Available.
        setAvailable(true);
    }
    // Set last because publishReading() clears it. An untrusted failure leaves it false, so the
    // first failure after the host comes up is published in full, Available included.
    failurePublished_ = trusted;
}

void Sensor::refuseExternalSet() const
{
    bmc::err() << "Sensor " << name << ": Not allowed to set property value.\n";
    throw std::system_error(EACCES, std::generic_category(), "Not allowed to set property value");
}

bool Sensor::onValueSet(const double& request, double& stored, dbus::Write who)
{
    // While a client's value is in force, the sensor's own write leaves it in place and still
    // reports success, so writeValue() logs no error.
    if (who == dbus::Write::own) {
        if (!externallyOverridden) {
            stored = request;
        }
        return true;
    }
    std::error_code ec;
    // With the error_code overload, a marker that cannot be examined does not throw but counts as
    // absent, and the write is refused.
    if (!externallySettable && !std::filesystem::exists(bmc::rooted(overrideMarkerFile), ec)) {
        refuseExternalSet();
    }
    stored = request;
    // Both assignments precede the check, which compares `value`. The host's power state is not
    // consulted here, so an outside value is checked even with the host off.
    value = request;
    externallyOverridden = true;
    runThresholdCheck();
    return true;
}

bool Sensor::onAvailableSet(const bool& request, bool& stored)
{
    if (request == stored) {
        return true;
    }
    stored = request;
    // Updated before publishReading(), which may call setAvailable(false) for an untrusted
    // reading; finding the state already false, that call stops instead of coming back here.
    available_ = request;
    // Going unavailable also turns the reading into NaN. If readings are trusted, the next good
    // one makes the sensor available again.
    if (!request) {
        publishReading(nan);
    }
    return true;
}

bool Sensor::onThresholdWrite(std::size_t entry, std::size_t count, const std::string& label,
                              const double& request, double& stored)
{
    if (!std::isfinite(request)) {
        // A threshold that is not a number would silence its alarm for good.
        return false;
    }
    stored = request;
    // The entry must hold the new value before it is handed on, since storeThresholdInConfig()
    // writes back the entry's value.
    thresholds[entry].value = request;
    storeThresholdInConfig(configPath, configInterface, thresholds[entry], dbusConnection, count,
                           label);
    // Forgets the last published value without changing the property, so the next trusted reading
    // passes the step test however small its move, and the check then compares that fresh reading
    // with the new threshold.
    value = nan;
    return true;
}

} // namespace bmc::threshold
