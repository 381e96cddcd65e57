/*
 * Subscribes to a broadcast D-Bus signal and hands each well-formed SEL record it carries to a
 * handler. start() builds the listener and then its match; each signal goes through onSelSignal,
 * which restarts a quiet timer, checks the body with selRecordFromBody and calls the handler at
 * once. The timer does not delay the records: it only logs a line once no signal has come for the
 * quiet time.
 */
#include "discrete/sel_listener.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"

#include <algorithm>
#include <chrono>
#include <systemd/sd-bus.h>

namespace bmc::discrete {

namespace {

constexpr std::chrono::seconds selQuietTime{1};

} // namespace

std::string selMatchRule()
{
    return std::string("type='signal',sender='") + selBroadcastService + "',interface='" +
           selInterface + "',member='" + selSignal + "',path='" + selBroadcastPath + "'";
}

// The signature is checked before the bytes, so the caller may pass an empty span with a wrong
// signature. A record of another length is refused whole, neither cut nor padded; why is written
// only on refusal.
std::optional<SelRecord> selRecordFromBody(std::string_view signature,
                                           std::span<const uint8_t> bytes, std::string& why)
{
    if (signature != "ay") {
        why = "its body is \"" + std::string(signature) + "\", not one byte array";
        return std::nullopt;
    }
    SelRecord record{};
    if (bytes.size() != record.size()) {
        why = "it holds " + std::to_string(bytes.size()) + " bytes, not " +
              std::to_string(record.size());
        return std::nullopt;
    }
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return record;
}

std::shared_ptr<SelListener> SelListener::start(boost::asio::io_context& io,
                                                std::shared_ptr<bmc::dbus::Connection> connection,
                                                Handler handler)
{
    auto listener =
        std::make_shared<SelListener>(Private{}, io, std::move(connection), std::move(handler));
    // The match is made only now because weak_from_this() needs a shared_ptr that already owns the
    // listener. The callback holds a weak pointer: a shared one would form a cycle, since the
    // listener owns the match.
    listener->selMatch_ = std::make_unique<bmc::dbus::Match>(
        listener->connection_, selMatchRule(),
        [weak = listener->weak_from_this()](sdbus::Message& message) {
            if (auto self = weak.lock()) {
                self->onSelSignal(message);
            }
        });
    return listener;
}

SelListener::SelListener(Private, boost::asio::io_context& io,
                         std::shared_ptr<bmc::dbus::Connection> connection, Handler handler)
    : connection_(std::move(connection)), handler_(std::move(handler)), selTimer(io)
{}

SelListener::~SelListener()
{
    selMatch_.reset();
    selTimer.cancel();
}

void SelListener::onSelSignal(sdbus::Message& message)
{
    if (bmc::dbus::isErrorMessage(message)) {
        bmc::err() << "callback method error\n";
        return;
    }

    // Setting the expiry cancels the wait of an earlier record.
    selTimer.expires_after(bmc::scaled(selQuietTime));
    // Armed before the body is checked, so a refused record restarts the quiet time too.
    selTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onSelTimer(error);
        }
    });

    auto* raw = bmc::dbus::rawMessage(message);
    const char* signature = sd_bus_message_get_signature(raw, 1);
    const void* data = nullptr;
    size_t size = 0;
    std::string_view body = signature != nullptr ? signature : "";
    // The array is read only when the whole body is "ay"; otherwise data stays null and
    // selRecordFromBody refuses by signature. The bytes belong to the message, so they are copied
    // into the record.
    if (body == "ay" && sd_bus_message_read_array(raw, 'y', &data, &size) < 0) {
        bmc::err() << "SignalSELEvent ignored: its byte array cannot be read\n";
        return;
    }
    std::string why;
    const auto record = selRecordFromBody(
        body, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), why);
    if (!record) {
        bmc::err() << "SignalSELEvent ignored: " << why << "\n";
        return;
    }
    handler_(*record);
}

void SelListener::onSelTimer(const boost::system::error_code& error)
{
    // An aborted wait means a later signal moved the expiry or the listener is going away, so it
    // is not reported.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        bmc::err() << "timer error\n";
        return;
    }
    bmc::err() << "SEL timer is called\n";
}

} // namespace bmc::discrete
