#include "threshold/sensor_config.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "dbus/variant.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace bmc::threshold {

namespace {

using namespace std::chrono_literals;

constexpr auto retryDelay = 10s;

using SubTree = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

} // namespace

bool matchesConfigInterface(const std::string& offered, const std::string& requested)
{
    if (offered.compare(0, requested.size(), requested) != 0) {
        return false;
    }
    return offered.size() == requested.size() || offered[requested.size()] == '.';
}

GetSensorConfiguration::GetSensorConfiguration(std::shared_ptr<dbus::Connection> conn,
                                               Callback callback)
    : dbusConnection(std::move(conn)), callback(std::move(callback))
{}

GetSensorConfiguration::~GetSensorConfiguration()
{
    if (abandoned_ || !callback) {
        return;
    }
    try {
        callback(respData);
    } catch (const std::exception& e) {
        bmc::err() << "Error handling the sensor configuration: " << e.what() << "\n";
    } catch (...) {
        bmc::err() << "Error handling the sensor configuration\n";
    }
}

void GetSensorConfiguration::keep(sdbus::PendingAsyncCall call)
{
    std::erase_if(pending_, [](const auto& p) { return !p.isPending(); });
    pending_.push_back(std::move(call));
}

std::shared_ptr<boost::asio::steady_timer> GetSensorConfiguration::newRetryTimer()
{
    std::erase_if(timers_, [](const auto& t) { return t.expired(); });
    auto timer = std::make_shared<boost::asio::steady_timer>(dbusConnection->io());
    timer->expires_after(bmc::scaled(retryDelay));
    timers_.push_back(timer);
    return timer;
}

void GetSensorConfiguration::abandon()
{
    abandoned_ = true;
    for (auto& call : pending_) {
        if (call.isPending()) {
            call.cancel();
        }
    }
    pending_.clear();
    for (auto& weak : timers_) {
        if (auto timer = weak.lock()) {
            timer->cancel();
        }
    }
    timers_.clear();
}

void GetSensorConfiguration::findConfigObjects(std::vector<std::string> interfaces,
                                               std::size_t retries)
{
    retries = std::min(retries, maxRetries);
    if (abandoned_) {
        return;
    }
    auto self = shared_from_this();
    auto done = [self, interfaces, retries](const sdbus::Error* error, sdbus::MethodReply& reply) {
        self->onSubTreeReply(interfaces, retries, error, reply);
    };
    try {
        keep(dbusConnection->asyncCall(objectMapperService, objectMapperPath, objectMapperInterface,
                                       "GetSubTree", done, std::chrono::microseconds{0},
                                       std::string("/"), int32_t{0}, interfaces));
    } catch (const sdbus::Error& e) {
        sdbus::MethodReply none;
        done(&e, none);
    }
}

void GetSensorConfiguration::onSubTreeReply(const std::vector<std::string>& interfaces,
                                            std::size_t retries, const sdbus::Error* error,
                                            sdbus::MethodReply& reply)
{
    if (abandoned_) {
        return;
    }
    SubTree subtree;
    bool failed = error != nullptr;
    if (!failed) {
        try {
            reply >> subtree;
        } catch (const sdbus::Error&) {
            failed = true;
        }
    }
    if (failed) {
        bmc::err() << "Error calling mapper\n";
        if (retries == 0) {
            return;
        }
        auto timer = newRetryTimer();
        timer->async_wait([self = shared_from_this(), timer, interfaces,
                           retries](const boost::system::error_code& ec) {
            self->retryFind(timer, interfaces, retries, ec);
        });
        return;
    }

    // Only the configuration manager's objects are sensor configuration;
    // another service that happens to offer the same interface is ignored.
    for (const auto& [path, services] : subtree) {
        auto owner = services.find(configurationService);
        if (owner == services.end()) {
            continue;
        }
        for (const auto& offered : owner->second) {
            const bool wanted =
                std::any_of(interfaces.begin(), interfaces.end(), [&](const std::string& r) {
                    return matchesConfigInterface(offered, r);
                });
            if (wanted) {
                fetchConfigObject(path, offered, owner->first, maxRetries);
            }
        }
    }
}

void GetSensorConfiguration::retryFind(const std::shared_ptr<boost::asio::steady_timer>&,
                                       const std::vector<std::string>& interfaces,
                                       std::size_t retries, const boost::system::error_code& ec)
{
    if (abandoned_) {
        return;
    }
    if (ec) {
        bmc::err() << "Timer error!\n";
        return;
    }
    findConfigObjects(interfaces, retries - 1);
}

void GetSensorConfiguration::fetchConfigObject(const std::string& path,
                                               const std::string& interface,
                                               const std::string& owner, std::size_t retries)
{
    retries = std::min(retries, maxRetries);
    if (abandoned_) {
        return;
    }
    auto self = shared_from_this();
    auto done = [self, path, interface, owner, retries](const sdbus::Error* error,
                                                        sdbus::MethodReply& reply) {
        self->onGetAllReply(path, interface, owner, retries, error, reply);
    };
    try {
        keep(dbusConnection->asyncCall(owner, path, "org.freedesktop.DBus.Properties", "GetAll",
                                       done, std::chrono::microseconds{0}, interface));
    } catch (const sdbus::Error& e) {
        sdbus::MethodReply none;
        done(&e, none);
    }
}

void GetSensorConfiguration::onGetAllReply(const std::string& path, const std::string& interface,
                                           const std::string& owner, std::size_t retries,
                                           const sdbus::Error* error, sdbus::MethodReply& reply)
{
    if (abandoned_) {
        return;
    }
    std::map<std::string, sdbus::Variant> raw;
    bool failed = error != nullptr;
    if (!failed) {
        try {
            reply >> raw;
        } catch (const sdbus::Error&) {
            failed = true;
        }
    }
    if (failed) {
        bmc::err() << "Error getting " << path << ": retries left"
                   << (retries > 0 ? retries - 1 : 0) << "\n";
        if (retries == 0) {
            return;
        }
        auto timer = newRetryTimer();
        timer->async_wait([self = shared_from_this(), timer, path, interface, owner,
                           retries](const boost::system::error_code& ec) {
            self->retryFetch(timer, path, interface, owner, retries, ec);
        });
        return;
    }

    // A value of a type outside ConfigValue is kept as an empty list, so
    // that its name is still seen.
    SensorConfigProperties properties;
    for (auto& [key, v] : raw) {
        auto typed = dbus::fromVariant<ConfigValue>(v);
        properties.emplace(key,
                           typed ? std::move(*typed) : ConfigValue{std::vector<std::string>{}});
    }
    respData[path][interface] = std::move(properties);
}

void GetSensorConfiguration::retryFetch(const std::shared_ptr<boost::asio::steady_timer>&,
                                        const std::string& path, const std::string& interface,
                                        const std::string& owner, std::size_t retries,
                                        const boost::system::error_code& ec)
{
    if (abandoned_) {
        return;
    }
    if (ec) {
        bmc::err() << "Timer error!\n";
        return;
    }
    fetchConfigObject(path, interface, owner, retries - 1);
}

} // namespace bmc::threshold
