#pragma once

// The threshold daemons' configuration lookup: asks the object mapper for
// every object of the configuration manager that implements one of the
// daemon's configuration interfaces, reads each matching interface with
// GetAll (retrying failed calls every 10 s), and hands the collected tree to
// the callback once, when the last call or retry has finished.

#include "dbus/connection_fwd.hpp"
#include "threshold/config_value.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <sdbus-c++/IProxy.h>
#include <string>
#include <vector>

namespace bmc::threshold {

inline constexpr const char* configurationService = "xyz.openbmc_project.EntityManager";
inline constexpr const char* objectMapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* objectMapperPath = "/xyz/openbmc_project/object_mapper";
inline constexpr const char* objectMapperInterface = "xyz.openbmc_project.ObjectMapper";

using SensorConfigProperties = boost::container::flat_map<std::string, ConfigValue>;
using SensorConfigInterfaces = boost::container::flat_map<std::string, SensorConfigProperties>;
// object path -> interface -> property -> value
using SensorConfigTree = boost::container::flat_map<std::string, SensorConfigInterfaces>;

// Whether `offered` is `requested` or one of its sub-interfaces (the
// requested name followed by a dot and more).
bool matchesConfigInterface(const std::string& offered, const std::string& requested);

class GetSensorConfiguration : public std::enable_shared_from_this<GetSensorConfiguration>
{
public:
    using Callback = std::function<void(const SensorConfigTree&)>;

    // At most this many retries per call.
    static constexpr std::size_t maxRetries = 5;

    GetSensorConfiguration(std::shared_ptr<dbus::Connection> conn, Callback callback);
    // Hands the tree to the callback (unless abandoned). An exception from
    // the callback is reported here and goes no further.
    ~GetSensorConfiguration();
    GetSensorConfiguration(const GetSensorConfiguration&) = delete;
    GetSensorConfiguration& operator=(const GetSensorConfiguration&) = delete;

    void findConfigObjects(std::vector<std::string> interfaces, std::size_t retries);
    void fetchConfigObject(const std::string& path, const std::string& interface,
                           const std::string& owner, std::size_t retries);

    // Stops the lookup for good: pending calls and retry timers are
    // cancelled and the callback is never called. Used when the daemon
    // shuts down while a lookup is still running.
    void abandon();

private:
    void onSubTreeReply(const std::vector<std::string>& interfaces, std::size_t retries,
                        const sdbus::Error* error, sdbus::MethodReply& reply);
    void onGetAllReply(const std::string& path, const std::string& interface,
                       const std::string& owner, std::size_t retries, const sdbus::Error* error,
                       sdbus::MethodReply& reply);
    void retryFind(const std::shared_ptr<boost::asio::steady_timer>& timer,
                   const std::vector<std::string>& interfaces, std::size_t retries,
                   const boost::system::error_code& ec);
    void retryFetch(const std::shared_ptr<boost::asio::steady_timer>& timer,
                    const std::string& path, const std::string& interface, const std::string& owner,
                    std::size_t retries, const boost::system::error_code& ec);
    std::shared_ptr<boost::asio::steady_timer> newRetryTimer();
    void keep(sdbus::PendingAsyncCall call);

    std::shared_ptr<dbus::Connection> dbusConnection;
    Callback callback;
    SensorConfigTree respData;

    bool abandoned_ = false;
    std::vector<sdbus::PendingAsyncCall> pending_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> timers_;
};

} // namespace bmc::threshold
