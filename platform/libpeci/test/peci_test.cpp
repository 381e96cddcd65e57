// The PECI stand-in: energy counters as the board sets them, running at a
// wattage, wrapping at 2^32, and the injected failures.

#include "peci.h"
#include "peci_sim.h"
#include "platformtest/board.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

using bmc::platformtest::TempBoard;

constexpr uint8_t cpu0 = 0x30;

struct Reply
{
    EPECIStatus status;
    uint8_t cc;
    uint32_t value;
};

Reply read(uint8_t index, uint8_t length = 4, uint8_t target = cpu0)
{
    uint8_t buffer[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    uint8_t cc = 0;
    const EPECIStatus status = peci_RdPkgConfig(target, index, 0xFF, length, buffer, &cc);
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        value |= static_cast<uint32_t>(buffer[i]) << (8 * i);
    }
    return {status, cc, value};
}

TEST(Peci, CountersReadWhatTheBoardSet)
{
    TempBoard board;
    // A fresh board: both counters stand at 0.
    EXPECT_EQ(read(3).value, 0u);
    ASSERT_EQ(peci_sim_set_counter(cpu0, 3, 0x11223344, 0), 0);
    ASSERT_EQ(peci_sim_set_counter(cpu0, 4, 4294967040u, 0), 0);
    ASSERT_EQ(peci_sim_set_counter(0x31, 3, 7, 0), 0);

    struct Case
    {
        uint8_t target, index, length;
        uint32_t value;
    } cases[] = {
        {cpu0, 3, 4, 0x11223344},  {cpu0, 3, 2, 0x3344}, {cpu0, 3, 1, 0x44},
        {cpu0, 4, 4, 4294967040u}, {0x31, 3, 4, 7},      {0x31, 4, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << int(c.target) << " index " << int(c.index)
                                        << " length " << int(c.length));
        const Reply r = read(c.index, c.length, c.target);
        EXPECT_EQ(r.status, PECI_CC_SUCCESS);
        EXPECT_EQ(r.cc, PECI_DEV_CC_SUCCESS);
        EXPECT_EQ(r.value, c.value);
    }
}

TEST(Peci, ACounterRunsAtItsWattageAndWraps)
{
    TempBoard board;
    using clock = std::chrono::steady_clock;

    // At 100 kW the counter passes 2^32 within 10 ns of being set 16 units
    // short of it: by the first read it has wrapped, and moved no more than
    // the time since the set allows.
    constexpr uint32_t start = 0xFFFFFFF0u;
    auto before = clock::now();
    ASSERT_EQ(peci_sim_set_counter(cpu0, 3, start, 100000.0), 0);
    const uint32_t wrapped = read(3).value;
    auto after = clock::now();
    EXPECT_LT(wrapped, start);
    EXPECT_LE(static_cast<uint32_t>(wrapped - start),
              100000.0 * 16384 * std::chrono::duration<double>(after - before).count() + 1);

    // At 1 kW it moves by the wattage over the time between two reads,
    // which lies between their inner and outer span.
    constexpr double watts = 1000.0;
    ASSERT_EQ(peci_sim_set_counter(cpu0, 3, 0, watts), 0);
    before = clock::now();
    const uint32_t first = read(3).value;
    const auto afterFirst = clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto beforeSecond = clock::now();
    const uint32_t second = read(3).value;
    after = clock::now();
    const double inner = std::chrono::duration<double>(beforeSecond - afterFirst).count();
    const double outer = std::chrono::duration<double>(after - before).count();
    const uint32_t moved = second - first;
    EXPECT_GE(moved, static_cast<uint32_t>(watts * 16384 * inner) - 1);
    EXPECT_LE(moved, static_cast<uint32_t>(watts * 16384 * outer) + 1);
}

TEST(Peci, InjectedFailuresAndCompletionCodes)
{
    TempBoard board;
    ASSERT_EQ(peci_sim_set_counter(cpu0, 4, 1234, 0), 0);

    ASSERT_EQ(peci_sim_fail(cpu0, 4, 1, 0), 0);
    EXPECT_EQ(read(4).status, PECI_CC_TIMEOUT);
    EXPECT_EQ(read(3).status, PECI_CC_SUCCESS) << "the other counter still answers";

    ASSERT_EQ(peci_sim_fail(cpu0, 4, 0, 0x80), 0);
    Reply r = read(4);
    EXPECT_EQ(r.status, PECI_CC_SUCCESS);
    EXPECT_EQ(r.cc, 0x80);
    EXPECT_EQ(r.value, 0u) << "a refused answer carries no counter";

    ASSERT_EQ(peci_sim_fail(cpu0, 4, 0, PECI_DEV_CC_SUCCESS), 0);
    r = read(4);
    EXPECT_EQ(r.cc, PECI_DEV_CC_SUCCESS);
    EXPECT_EQ(r.value, 1234u);
}

TEST(Peci, BadRequestsAreRefused)
{
    TempBoard board;
    uint8_t buffer[4];
    uint8_t cc = 0;
    EXPECT_EQ(peci_RdPkgConfig(0x2f, 3, 0xFF, 4, buffer, &cc), PECI_CC_INVALID_REQ);
    EXPECT_EQ(peci_RdPkgConfig(0x38, 3, 0xFF, 4, buffer, &cc), PECI_CC_INVALID_REQ);
    EXPECT_EQ(peci_RdPkgConfig(cpu0, 3, 0xFF, 3, buffer, &cc), PECI_CC_INVALID_REQ);
    EXPECT_EQ(peci_RdPkgConfig(cpu0, 3, 0xFF, 4, nullptr, &cc), PECI_CC_INVALID_REQ);
    EXPECT_EQ(peci_RdPkgConfig(cpu0, 3, 0xFF, 4, buffer, nullptr), PECI_CC_INVALID_REQ);

    // A value the CPU does not serve is answered with its completion code.
    EXPECT_EQ(peci_RdPkgConfig(cpu0, 9, 0, 4, buffer, &cc), PECI_CC_SUCCESS);
    EXPECT_EQ(cc, PECI_DEV_CC_INVALID_REQ);

    EXPECT_EQ(peci_sim_set_counter(0x40, 3, 0, 0), -EINVAL);
    EXPECT_EQ(peci_sim_set_counter(cpu0, 5, 0, 0), -EINVAL);
    EXPECT_EQ(peci_sim_set_counter(cpu0, 3, 0, -1.0), -EINVAL);
}

} // namespace
