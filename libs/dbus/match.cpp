#include "dbus/match.hpp"

#include "dbus/connection.hpp"
#include "dbus/service_follower.hpp"

#include <sdbus-c++/IConnection.h>
#include <stdexcept>
#include <systemd/sd-bus.h>

namespace bmc::dbus {

namespace {

constexpr const char* busDriver = "org.freedesktop.DBus";

} // namespace

std::string ruleSender(const std::string& rule)
{
    // A clause starts the rule or follows a comma; "sender='" inside another
    // clause's value (arg0='sender=...') is not the sender.
    static const std::string key = "sender='";
    for (std::size_t at = rule.find(key); at != std::string::npos; at = rule.find(key, at + 1)) {
        if (at != 0 && rule[at - 1] != ',') {
            continue;
        }
        const auto begin = at + key.size();
        const auto end = rule.find('\'', begin);
        if (end == std::string::npos) {
            break;
        }
        return rule.substr(begin, end - begin);
    }
    return {};
}

Match::Match(std::shared_ptr<Connection> conn, const std::string& rule, Handler handler)
    : conn_(std::move(conn)), handler_(std::move(handler)), sender_(ruleSender(rule))
{
    // Any program on the bus may emit a signal with any path, interface and
    // member: only the sender tells a service's signal from a forged one.
    if (sender_.empty()) {
        throw std::invalid_argument("A signal match must name its sender: " + rule);
    }
    if (sender_ != busDriver && sender_.front() != ':') {
        owner_ = conn_->followOwner(sender_);
    }
    slot_ = conn_->bus().addMatch(rule, [this](sdbus::Message& message) {
        if (!fromSender(message)) {
            return;
        }
        try {
            handler_(message);
        } catch (...) {
            conn_->deferException(std::current_exception());
        }
    });
    conn_->kick();
}

// The slot goes first: no handler runs on a half-destroyed match.
Match::~Match()
{
    slot_.reset();
}

bool Match::fromSender(const sdbus::Message& message) const
{
    const char* from = sd_bus_message_get_sender(rawMessage(message));
    if (from == nullptr) {
        return false;
    }
    if (owner_) {
        return owner_->hasOwner() && owner_->owner() == from;
    }
    return sender_ == from;
}

} // namespace bmc::dbus
