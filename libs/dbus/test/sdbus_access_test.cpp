// The layer's reaches past sdbus-c++'s public interface (sdbus_access.hpp),
// each checked against what sd-bus itself says of the same message. Run
// under the sanitizers, a changed layout of sdbus-c++'s Message shows here
// as a wrong value, a leak or a use after free.

#include "../sdbus_access.hpp"
#include "dbus/connection.hpp"
#include "testing/private_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <systemd/sd-bus.h>

namespace sa = bmc::dbus::access;

namespace {

class SdbusAccess : public ::testing::Test
{
protected:
    SdbusAccess() : conn(bmc::dbus::Connection::system(io)) {}

    // A signal message of the connection, sealed so that it can be read.
    ::sd_bus_message* sealedSignal(uint32_t value)
    {
        ::sd_bus_message* m = nullptr;
        EXPECT_GE(sd_bus_message_new_signal(conn->sdBus(), &m, "/a", "bmc.test.A", "S"), 0);
        EXPECT_GE(sd_bus_message_append(m, "u", value), 0);
        EXPECT_GE(sd_bus_message_seal(m, 1, 0), 0);
        return m;
    }

    bmc::testing::PrivateBus bus;
    boost::asio::io_context io;
    std::shared_ptr<bmc::dbus::Connection> conn;
};

TEST_F(SdbusAccess, RawAndSdBusOfAMessageAreTheOnesItWasMadeWith)
{
    auto call = conn->newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId");
    ::sd_bus_message* m = sa::raw(call);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(sd_bus_message_get_member(m), "GetId");
    EXPECT_EQ(sd_bus_message_get_bus(m), conn->sdBus());
    EXPECT_NE(sa::sdBusOf(call), nullptr);
    EXPECT_EQ(bmc::dbus::rawMessage(call), m);
}

TEST_F(SdbusAccess, AnAdoptedReplyReadsWhatSdBusAnsweredAndFreesIt)
{
    auto call = conn->newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetId");
    ::sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call(conn->sdBus(), sa::raw(call), 0, nullptr, &reply), 0);
    auto adopted = sa::adoptReply(reply, sa::sdBusOf(call));
    EXPECT_EQ(sa::raw(adopted), reply);
    std::string id;
    adopted >> id;
    EXPECT_EQ(id.size(), 32U);
    // No unref here: the wrapper owns the only reference (a leak or a
    // double free otherwise).
}

TEST_F(SdbusAccess, WrappedMessagesReadAndWriteTheSdBusMessage)
{
    auto probe = conn->newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId");
    auto* sdbus = sa::sdBusOf(probe);

    // Not adopted: the caller's reference stays good after the wrapper goes.
    ::sd_bus_message* sealed = sealedSignal(7);
    {
        auto value = sa::propertySetCall(sealed, sdbus);
        uint32_t read = 0;
        value >> read;
        EXPECT_EQ(read, 7U);
        auto call = sa::methodCall(sealed, sdbus);
        EXPECT_EQ(call.getMemberName(), "S");
        auto plain = sa::plainMessage(sealed, sdbus);
        EXPECT_EQ(plain.getPath(), "/a");
    }
    EXPECT_STREQ(sd_bus_message_get_member(sealed), "S");
    sd_bus_message_unref(sealed);

    ::sd_bus_message* open = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(conn->sdBus(), &open, "/a", "bmc.test.A", "S"), 0);
    {
        auto reply = sa::propertyGetReply(open, sdbus);
        reply << uint32_t{42};
    }
    ASSERT_GE(sd_bus_message_seal(open, 2, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(open, 1), 0);
    uint32_t written = 0;
    EXPECT_GE(sd_bus_message_read(open, "u", &written), 0);
    EXPECT_EQ(written, 42U);
    sd_bus_message_unref(open);

    ::sd_bus_message* signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(conn->sdBus(), &signal, "/a", "bmc.test.A", "S"), 0);
    auto adopted = sa::adoptSignal(signal, sdbus);
    adopted << std::string("x");
    EXPECT_STREQ(sd_bus_message_get_signature(signal, 1), "s");
}

} // namespace
