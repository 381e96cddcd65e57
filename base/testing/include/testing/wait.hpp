#pragma once

// Waiting in a test for what another thread or process does.

#include <chrono>
#include <functional>

namespace bmc::testing {

// Waits, polling, until `done` holds; false when it did not within
// `limit`, a generous one by default.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace bmc::testing
