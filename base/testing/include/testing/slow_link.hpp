#pragma once

// A slow bus for tests: a socket that relays every connection made to it to
// the private bus and holds each chunk of bytes for a while before passing
// it on, both ways. A daemon connected through it sees its calls late and
// waits long for the bus's answers, as on a loaded controller.

#include <chrono>
#include <memory>
#include <string>

namespace bmc::testing {

class SlowLink
{
public:
    // `busAddress`: "unix:path=<socket>" of the bus to relay to.
    SlowLink(const std::string& busAddress, std::chrono::milliseconds delay);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // The address to connect to instead of the bus's own.
    const std::string& address() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace bmc::testing
