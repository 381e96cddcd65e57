/*
 * Polls the condition on the caller's thread every 5 ms, testing it before the deadline, so even a
 * zero limit checks it once.
 */
#include "testing/wait.hpp"

#include <thread>

namespace bmc::testing {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace bmc::testing
