#pragma once

// The SEL records the SEL broadcast service re-emits as SignalSELEvent, as a
// discrete sensor daemon receives them: only from the service itself, only
// a body of one 16-byte array, each signal also restarting a 1 s timer
// (selTimer) that reports when the records have stopped for a second.

#include "dbus/connection_fwd.hpp"
#include "dbus/match.hpp"
#include "discrete/sel_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bmc::discrete {

inline constexpr const char* selBroadcastService = "xyz.openbmc_project.sel-broadcast";
inline constexpr const char* selBroadcastPath = "/xyz/openbmc_project/sel_broadcast";
inline constexpr const char* selInterface = "xyz.openbmc_project.sel";
inline constexpr const char* selSignal = "SignalSELEvent";

// Match rule for SignalSELEvent of the SEL broadcast service at its path.
std::string selMatchRule();

// The record a SignalSELEvent body carries: the body must be one byte
// array (signature "ay", whose bytes are `bytes`) of exactly 16 bytes.
// Nothing for any other body, and `why` says what is wrong with it.
std::optional<SelRecord> selRecordFromBody(std::string_view signature,
                                           std::span<const uint8_t> bytes, std::string& why);

class SelListener : public std::enable_shared_from_this<SelListener>
{
    struct Private
    {};

public:
    // Runs on the loop for every record that passes.
    using Handler = std::function<void(const SelRecord& record)>;

    // Installs the match on `connection`; the records go to `handler` as
    // long as the listener lives.
    static std::shared_ptr<SelListener> start(boost::asio::io_context& io,
                                              std::shared_ptr<bmc::dbus::Connection> connection,
                                              Handler handler);

    SelListener(Private, boost::asio::io_context& io,
                std::shared_ptr<bmc::dbus::Connection> connection, Handler handler);
    SelListener(const SelListener&) = delete;
    SelListener& operator=(const SelListener&) = delete;
    ~SelListener();

private:
    void onSelSignal(sdbus::Message& message);
    void onSelTimer(const boost::system::error_code& error);

    std::shared_ptr<bmc::dbus::Connection> connection_;
    Handler handler_;
    boost::asio::steady_timer selTimer;
    std::unique_ptr<bmc::dbus::Match> selMatch_;
};

} // namespace bmc::discrete
