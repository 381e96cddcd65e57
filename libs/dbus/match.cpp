#include "dbus/match.hpp"

namespace bmc::dbus {

Match::Match(std::shared_ptr<Connection> conn, const std::string& rule, Handler handler)
    : conn_(std::move(conn)), handler_(std::move(handler))
{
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
