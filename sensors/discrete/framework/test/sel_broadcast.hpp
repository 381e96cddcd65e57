#pragma once

// The SEL broadcast service as the discrete daemons' tests play it: it owns
// xyz.openbmc_project.sel-broadcast on the private bus and emits
// SignalSELEvent with whatever body a case needs; a second connection
// forges the same signal without owning the name.

#include "testing/bus_client.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

namespace bmc::discrete::testing {

class FakeSelBroadcast
{
public:
    using Body = std::function<void(sdbus::Signal&)>;

    FakeSelBroadcast();

    // SignalSELEvent with `record` as its byte array, or with the body
    // `fill` writes.
    void emit(const std::vector<uint8_t>& record);
    void emitBody(const Body& fill);
    // A signal of the broadcaster's on another path, interface or member.
    void emitAt(const std::string& path, const std::string& interface, const std::string& member,
                const Body& fill);
    // The same signal, at the same path, from a connection that does not
    // own the name.
    void forge(const std::vector<uint8_t>& record);
    // Returns once `service` has taken in every signal sent so far, forged
    // ones included: a round trip to it after one to the bus.
    void flush(const std::string& service);

private:
    void send(bmc::testing::BusConnection& from, const std::string& path,
              const std::string& interface, const std::string& member, const Body& fill);

    bmc::testing::BusConnection owner_;
    bmc::testing::BusConnection forger_;
};

// A 16-byte record: generator `generator`, sensor number `number`, event
// direction and type `dirType`, event data 0xA1 0xB2 0xC3, sensor type 0x99.
std::vector<uint8_t> selRecord(uint8_t generator, uint8_t number, uint8_t dirType = 0x6F);

} // namespace bmc::discrete::testing
