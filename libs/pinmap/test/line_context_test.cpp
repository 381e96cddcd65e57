// Line contexts on the simulated GPIO controller of a board root of the
// test's own (in child processes, as the backend follows $BMC_SYSROOT).

#include "bmcgpio/gpio.hpp"
#include "bmcgpio/sim.hpp"
#include "helpers.hpp"
#include "line_context.hpp"
#include "pinmap/pinmap.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <thread>

namespace {

using bmc::gpio::Direction;
using bmc::pinmap::test::inChild;
using bmc::pinmap::test::TempRoot;

// Checks the GPIO side of the library: the arithmetic from line number to chip and offset, the
// thread name, the short sleep, and contexts that are opened, configured, read, written and
// closed. Tests that touch lines run their body in a forked child with its own board root, and
// there compare what a context reports with the level held by the simulator. A failed assertion
// only leaves the child's body; the exit status carries it to the parent. A line can have one
// holder at a time, so the order of configuring and closing contexts matters throughout.
TEST(ChipMap, NumbersToChipAndOffset)
{
    struct Case
    {
        unsigned gpio;
        int chip;
        int offset;
    };
    // Each chip has 32 lines, so 37 is 1 * 32 + 5, chip 1 offset 5. The last number is 255; 256 is
    // the first one refused, and ~0U shows that a huge unsigned value is refused too.
    for (const Case c : std::initializer_list<Case>{{0, 0, 0},
                                                    {31, 0, 31},
                                                    {32, 1, 0},
                                                    {37, 1, 5},
                                                    {255, 7, 31},
                                                    {256, -1, -1},
                                                    {257, -1, -1},
                                                    {~0U, -1, -1}}) {
        int offset = -1;
        EXPECT_EQ(get_chip_ix_offset(c.gpio, &offset), c.chip) << c.gpio;
        EXPECT_EQ(offset, c.offset) << c.gpio;
    }
    EXPECT_EQ(get_chip_ix_offset(3, nullptr), -1);
    for (unsigned k = 0; k < 8; ++k) {
        // Both bounds are inclusive: chip 1 covers 32 to 63.
        EXPECT_EQ(chip_map[k].first, 32 * k);
        EXPECT_EQ(chip_map[k].last, 32 * k + 31);
        EXPECT_EQ(chip_map[k].name, std::to_string(k));
        EXPECT_EQ(chip_map[k].index, k);
    }
}

TEST(ThreadName, ReadOrUnknown)
{
    // The name is set on a separate thread, so the thread running the tests keeps its own.
    std::thread named([] {
        ::pthread_setname_np(::pthread_self(), "pinwatch");
        char name[32] = {};
        EXPECT_EQ(gpio_get_thread_name(name, sizeof name), 0);
        EXPECT_STREQ(name, "pinwatch");
        // Too small for any thread name: "unknown", cut to the buffer.
        char small[4] = {'x', 'x', 'x', 'x'};
        // The result is the full length of "unknown", 7, not the number of characters stored. Four
        // bytes hold "unk" and the terminator.
        EXPECT_EQ(gpio_get_thread_name(small, sizeof small), 7);
        EXPECT_STREQ(small, "unk");
        // With size 0 nothing may be written, so a null buffer is accepted and the length still
        // comes back.
        EXPECT_EQ(gpio_get_thread_name(nullptr, 0), 7);
    });
    named.join();
}

TEST(NanoSleep, RefusedTimeIsReported)
{
    EXPECT_EQ(gpio_nano_sleep(0, 1000), 0);
    testing::internal::CaptureStderr();
    // Nanoseconds must stay below 1,000,000,000; two billion is refused at once, without sleeping.
    EXPECT_NE(gpio_nano_sleep(0, 2'000'000'000), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Faulty nano sleep\n");
}

// Gives each test a fresh board root, removed with the fixture, so line levels and names do not
// carry over.
class LineContext : public ::testing::Test
{
protected:
    TempRoot root;
};

TEST_F(LineContext, OpenedUnrequested)
{
    const auto child = inChild(root.dir(), [] {
        EXPECT_EQ(gpio_ctx_init(256, 1, 0), nullptr);
        EXPECT_EQ(gpio_ctx_init(300, 1, 0), nullptr);
        EXPECT_EQ(gpio_ctx_init_by_name(nullptr, 1, 0), nullptr);
        EXPECT_EQ(gpio_ctx_init_by_name("NO_SUCH_LINE", 1, 0), nullptr);

        // An output starts at its value and is handed out released.
        gpio_ctx* out = gpio_ctx_init(37, 3, 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(bmc::gpio::sim::level(1, 5), 1);
        EXPECT_FALSE(out->line->requested());
        EXPECT_EQ(gpio_ctx_is_output(out), 1);
        EXPECT_EQ(gpio_ctx_is_input(out), 0);
        EXPECT_EQ(gpio_ctx_int_read(out), -1);
        // The write takes the line only for the duration of the call: the level changes, yet the
        // context is unrequested again afterwards.
        EXPECT_EQ(gpio_ctx_write(out, 0), 0);
        EXPECT_EQ(bmc::gpio::sim::level(1, 5), 0);
        EXPECT_FALSE(out->line->requested());
        gpio_ctx_close(out);

        // The name has to exist on the board before the lookup by name, which then yields chip 2
        // offset 3.
        ASSERT_EQ(bmc::gpio::sim::setName(2, 3, "FM_NAMED_LINE"), 0);
        gpio_ctx* named = gpio_ctx_init_by_name("FM_NAMED_LINE", 2, 0);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->line->chip(), 2U);
        EXPECT_EQ(named->line->offset(), 3U);
        EXPECT_EQ(gpio_ctx_is_input(named), 1);
        // Plays the outside world driving the input; both kinds of read must see it and leave the
        // line released.
        bmc::gpio::sim::drive(2, 3, 1);
        EXPECT_EQ(gpio_ctx_read(named), 1);
        EXPECT_EQ(gpio_ctx_read_asis(named), 1);
        EXPECT_FALSE(named->line->requested());
        EXPECT_EQ(gpio_ctx_is_open_drian(named), 0);
        EXPECT_EQ(gpio_ctx_is_open_source(named), 0);
        gpio_ctx_close(named);
    });
    EXPECT_CHILD_OK(child);
}

TEST_F(LineContext, RequestsCarryTheThreadNameAndRetry)
{
    const auto child = inChild(root.dir(), [] {
        ::pthread_setname_np(::pthread_self(), "ctxtest");
        gpio_ctx* line = gpio_ctx_init(40, 1, 0);
        ASSERT_NE(line, nullptr);
        // Unlike opening, configuring keeps the request, so the line stays held until it is
        // configured again or closed.
        EXPECT_EQ(gpio_ctx_config_pin(line, 2, bmc::gpio::flagOpenDrain, 0), 0);
        EXPECT_TRUE(line->line->requested());
        // The request takes the name of the thread that makes it, hence the renaming before the
        // context is opened.
        EXPECT_EQ(line->line->consumer(), "ctxtest");
        EXPECT_EQ(gpio_ctx_is_open_drian(line), 1);
        EXPECT_EQ(gpio_ctx_int_read(line), 0);
        // Configuring again releases the old request first.
        EXPECT_EQ(gpio_ctx_config_pin(line, 3, 0, 1), 0);
        EXPECT_EQ(bmc::gpio::sim::level(1, 8), 1);

        // While another holder has the line every attempt fails.
        gpio_ctx* other = gpio_ctx_init(40, 1, 0);
        // `other` could be opened because mode 1 needs no lasting hold, but requesting the line
        // fails while `line` has it. Opening in mode 2 fails for the same reason and gives null.
        EXPECT_NE(gpio_ctx_helper(other, 2, 0, 0), 0);
        EXPECT_EQ(gpio_ctx_init(40, 2, 0), nullptr);
        EXPECT_NE(gpio_ctx_write(other, 0), 0);
        EXPECT_EQ(bmc::gpio::sim::level(1, 8), 1);
        gpio_ctx_close(line);
        // Closing `line` gave up its request, so the same context that was refused above can now
        // read, and finds the level left at 1.
        EXPECT_EQ(gpio_ctx_read(other), 1);
        gpio_ctx_close(other);
    });
    EXPECT_CHILD_OK(child);
}

TEST_F(LineContext, EdgeEvents)
{
    const auto child = inChild(root.dir(), [] {
        gpio_ctx* line = gpio_ctx_init(3, 1, 0);
        ASSERT_NE(line, nullptr);
        // Mode 6 reports both edges. The request has to be held before the descriptor is asked
        // for, as that is what delivers the events.
        ASSERT_EQ(gpio_ctx_config_pin(line, 6, 0, 0), 0);
        const int fd = gpio_ctx_get_pin_fd(line);
        ASSERT_GE(fd, 0);
        // Going to 1 and then back to 0 makes every step a real change: the first gives a rising
        // edge, reported as 0, the second a falling one, reported as 1.
        for (const int level : {1, 0}) {
            bmc::gpio::sim::drive(0, 3, level);
            pollfd p{fd, POLLIN | POLLPRI, 0};
            // The 20 second limit turns a lost event into a failure instead of a hang.
            ASSERT_EQ(::poll(&p, 1, 20000), 1);
            timespec stamp{};
            EXPECT_EQ(gpio_ctx_read_event(line, &stamp), level == 1 ? 0 : 1);
            EXPECT_TRUE(stamp.tv_sec != 0 || stamp.tv_nsec != 0);
        }
        gpio_ctx_close(line);
    });
    EXPECT_CHILD_OK(child);
}

// Operations answer a null context with -1, but the is_ queries answer 0, since -1 would count as
// true in a condition. Closing null does nothing.
TEST(LineContextNull, Refused)
{
    EXPECT_EQ(gpio_ctx_write(nullptr, 1), -1);
    EXPECT_EQ(gpio_ctx_read(nullptr), -1);
    EXPECT_EQ(gpio_ctx_read_asis(nullptr), -1);
    EXPECT_EQ(gpio_ctx_config_pin(nullptr, 2, 0, 0), -1);
    EXPECT_EQ(gpio_ctx_helper(nullptr, 2, 0, 0), -1);
    EXPECT_EQ(gpio_ctx_get_pin_fd(nullptr), -1);
    EXPECT_EQ(gpio_ctx_read_event(nullptr, nullptr), -1);
    EXPECT_EQ(gpio_ctx_int_read(nullptr), -1);
    EXPECT_EQ(gpio_ctx_is_output(nullptr), 0);
    EXPECT_EQ(gpio_ctx_is_input(nullptr), 0);
    EXPECT_EQ(gpio_ctx_is_open_drian(nullptr), 0);
    EXPECT_EQ(gpio_ctx_is_open_source(nullptr), 0);
    gpio_ctx_close(nullptr);
}

} // namespace
