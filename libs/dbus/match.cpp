#include "dbus/match.hpp"

#include <stdexcept>

namespace bmc::dbus {

Match::Match(std::shared_ptr<Connection> conn, const std::string& rule, Handler handler)
    : conn_(std::move(conn)), handler_(std::move(handler))
{
    // Any program on the bus may emit a signal with any path, interface and
    // member: only the sender tells a service's signal from a forged one.
    if (rule.find("sender='") == std::string::npos) {
        throw std::invalid_argument("A signal match must name its sender: " + rule);
    }
    slot_ = conn_->bus().addMatch(rule, [this](sdbus::Message& message) {
        try {
            handler_(message);
        } catch (...) {
            conn_->deferException(std::current_exception());
        }
    });
    conn_->kick();
}

} // namespace bmc::dbus
