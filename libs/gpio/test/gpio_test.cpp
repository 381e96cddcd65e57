/*
 * Checks the GPIO interface mainly against the simulated controller, with gpio::sim playing the
 * board that drives levels and names lines. A TempBoard has to exist before the first GPIO call of
 * a test, as the side is chosen at each call. Where state must be shared between processes,
 * inChild runs a function in a child and hands back its exit status, 0 meaning that the child saw
 * what it should. One test drops the path root and looks at the libgpiod side instead.
 */
#include "bmcgpio/gpio.hpp"
#include "bmcgpio/sim.hpp"
#include "platformtest/board.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

namespace gpio = bmc::gpio;
using bmc::platformtest::inChild;
using bmc::platformtest::TempBoard;

// Waits (generously) for the line's next event.
bool nextEvent(gpio::Line& line, gpio::Event& event, int timeoutMs = 5000)
{
    // Polling first bounds the wait, as reading with no event queued could block. A timeout gives
    // 0 and an error -1, and both count as no event.
    pollfd p{line.eventFd(), POLLIN | POLLPRI, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    return line.readEvent(event) == 0;
}

bool pending(const gpio::Line& line)
{
    // A timeout of 0 makes this a glance that neither waits nor consumes the event. A line without
    // an event descriptor gives -1, which poll() skips, so the answer is false.
    pollfd p{line.eventFd(), POLLIN | POLLPRI, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(GpioBackend, IsSimulatedExactlyWhenAPathRootIsSet)
{
    {
        TempBoard board;
        EXPECT_TRUE(gpio::simulated());
    }
    const char* old = std::getenv("BMC_SYSROOT");
    ::unsetenv("BMC_SYSROOT");
    EXPECT_FALSE(gpio::simulated());
    // Skipped on a machine that really has a chip 7. Elsewhere the ENODEV expected below also
    // requires libgpiod to load, since without the library errno would be ENOSYS.
    if (!std::filesystem::exists("/dev/gpiochip7")) {
        // The libgpiod side reports a chip the kernel does not have.
        errno = 0;
        EXPECT_EQ(gpio::openLine(7, 0), nullptr);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_EQ(gpio::getValue(7, 0, false, "test"), -1);
    }
    if (old != nullptr) {
        ::setenv("BMC_SYSROOT", old, 1);
    }
}

TEST(SimGpio, ChipsHave32LinesAndThereAreEightOfThem)
{
    TempBoard board;
    // The last valid pair, chip 7 and offset 31; the calls below go one past each limit. Clearing
    // errno before each checked call keeps an older value from passing for the expected one.
    EXPECT_NE(gpio::openLine(7, 31), nullptr);
    errno = 0;
    EXPECT_EQ(gpio::openLine(8, 0), nullptr);
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    EXPECT_EQ(gpio::openLine(0, 32), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gpio::getValue(8, 0, false, "test"), -1);
    EXPECT_EQ(gpio::setValue(0, 32, 1, false, "test", nullptr, nullptr), -1);
    EXPECT_EQ(gpio::sim::drive(8, 0, 1), -1);
}

TEST(SimGpio, ALineHasOneHolderAtATime)
{
    TempBoard board;
    // Two independent objects for one line, neither of which holds it yet: opening does not
    // request.
    auto a = gpio::openLine(1, 5);
    auto b = gpio::openLine(1, 5);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->requested());
    ASSERT_EQ(a->request(gpio::RequestType::Input, 0, 0, "first"), 0);
    EXPECT_TRUE(a->requested());
    // The second object sees the first one's holder, so the state belongs to the line and not to
    // the object.
    EXPECT_EQ(b->consumer(), "first");

    // Neither the same object, another object nor another process gets it.
    errno = 0;
    EXPECT_EQ(a->request(gpio::RequestType::Input, 0, 0, "again"), -1);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(b->request(gpio::RequestType::Input, 0, 0, "second"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(inChild([] {
                  // The child opens the line itself and reports success only when its request is
                  // refused with EBUSY.
                  auto line = gpio::openLine(1, 5);
                  return line->request(gpio::RequestType::Output, 0, 1, "child") == -1 &&
                                 errno == EBUSY
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(gpio::getValue(1, 5, false, "ctxless"), -1);
    EXPECT_EQ(errno, EBUSY);

    a->release();
    EXPECT_EQ(b->consumer(), "");
    // The object refused before now gets the line, which shows that a refused request leaves
    // nothing behind.
    EXPECT_EQ(b->request(gpio::RequestType::Input, 0, 0, "second"), 0);
    b.reset(); // the destructor gives the line up
    EXPECT_EQ(a->request(gpio::RequestType::Input, 0, 0, "first"), 0);
}

TEST(SimGpio, AHolderThatEndedWithoutReleasingLeavesTheLineFree)
{
    TempBoard board;
    ASSERT_EQ(inChild([] {
                  auto line = gpio::openLine(2, 3);
                  if (line->request(gpio::RequestType::Output, 0, 1, "gone") < 0) {
                      return 1;
                  }
                  ::_exit(0); // no destructor, no release
              }),
              0);
    auto line = gpio::openLine(2, 3);
    // The child's hold ended with its process, so no consumer remains although release() was never
    // called.
    EXPECT_EQ(line->consumer(), "");
    ASSERT_EQ(line->request(gpio::RequestType::Input, 0, 0, "next"), 0);
    EXPECT_EQ(line->getValue(), 1) << "the level the child drove stays";
}

TEST(SimGpio, ValuesDirectionsAndActiveLow)
{
    TempBoard board;
    auto line = gpio::openLine(0, 9);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->direction(), gpio::Direction::Input);
    errno = 0;
    EXPECT_EQ(line->getValue(), -1);
    EXPECT_EQ(errno, EPERM);

    // For an output the third argument is the level to start with, so the line is at 1 before any
    // setValue().
    ASSERT_EQ(line->request(gpio::RequestType::Output, 0, 1, "out"), 0);
    EXPECT_EQ(line->direction(), gpio::Direction::Output);
    EXPECT_EQ(gpio::sim::level(0, 9), 1);
    ASSERT_EQ(line->setValue(0), 0);
    EXPECT_EQ(gpio::sim::level(0, 9), 0);
    line->release();
    EXPECT_EQ(line->direction(), gpio::Direction::Output) << "an output stays one";

    // An input reads what the board drives; active-low inverts.
    ASSERT_EQ(gpio::sim::drive(0, 9, 1), 0);
    ASSERT_EQ(line->request(gpio::RequestType::Input, gpio::flagActiveLow, 0, "in"), 0);
    EXPECT_EQ(line->direction(), gpio::Direction::Input);
    EXPECT_TRUE(line->activeLow());
    // The board drives level 1, which an active-low request reads as logical 0.
    EXPECT_EQ(line->getValue(), 0);
    errno = 0;
    EXPECT_EQ(line->setValue(1), -1) << "an input cannot be driven";
    EXPECT_EQ(errno, EPERM);
    line->release();

    // Active-low output: logical 1 is level 0.
    ASSERT_EQ(line->request(gpio::RequestType::Output, gpio::flagActiveLow | gpio::flagOpenDrain, 1,
                            "out"),
              0);
    EXPECT_TRUE(line->openDrain());
    EXPECT_FALSE(line->openSource());
    EXPECT_EQ(gpio::sim::level(0, 9), 0);
    line->release();

    // A request type or a flag bit the simulator does not know is refused, not ignored.
    EXPECT_EQ(line->request(static_cast<gpio::RequestType>(7), 0, 0, "bad"), -1);
    EXPECT_EQ(line->request(gpio::RequestType::Input, 1 << 6, 0, "bad"), -1);
}

TEST(SimGpio, ContextlessCallsHoldTheLineOnlyWhileTheyRun)
{
    TempBoard board;
    ASSERT_EQ(gpio::sim::drive(3, 1, 1), 0);
    // One level read both ways: 1 as it stands, 0 when taken as active-low.
    EXPECT_EQ(gpio::getValue(3, 1, false, "get"), 1);
    EXPECT_EQ(gpio::getValue(3, 1, true, "get"), 0);

    // Filled in by the callback. The starting level of -1 is no valid level, so a callback that
    // never ran would fail the checks below.
    struct Seen
    {
        std::string consumer;
        int level = -1;
    } seen;
    // The value 5 counts as 1, hence the level expected in the callback. The lambda captures
    // nothing because it must convert to a plain function pointer; its state arrives through data.
    ASSERT_EQ(gpio::setValue(
                  3, 1, 5, false, "setter",
                  [](void* data) {
                      auto* s = static_cast<Seen*>(data);
                      s->consumer = gpio::openLine(3, 1)->consumer();
                      s->level = gpio::sim::level(3, 1);
                  },
                  &seen),
              0);
    EXPECT_EQ(seen.consumer, "setter");
    EXPECT_EQ(seen.level, 1);
    EXPECT_EQ(gpio::openLine(3, 1)->consumer(), "") << "released after the callback";

    ASSERT_EQ(gpio::setValue(3, 1, 0, false, "setter", nullptr, nullptr), 0);
    EXPECT_EQ(gpio::sim::level(3, 1), 0);
    // The line was released after being set to 0, and this read requests it again as input; it
    // still finds 0.
    EXPECT_EQ(gpio::getValue(3, 1, false, "get"), 0);
}

// One request and what it should report: the levels are driven in order on a fresh line, and the
// expected edges must arrive in the same order with none left over.
struct EdgeCase
{
    gpio::RequestType type;
    int flags;
    std::vector<int> levels; // driven one after the other, from level 0
    std::vector<gpio::Edge> expected;
};

using gpio::Edge;
using gpio::RequestType;

// Edges are logical and count only changes. Rising only with 1, 0, 1, 0 reports the two steps up.
// In the active-low row the step to 1 is a logical fall and is dropped, while the step back to 0
// is the one rising edge. A plain input reports none.
const EdgeCase edgeCases[] = {
    {RequestType::BothEdges, 0, {1, 0, 1}, {Edge::Rising, Edge::Falling, Edge::Rising}},
    {RequestType::RisingEdge, 0, {1, 0, 1, 0}, {Edge::Rising, Edge::Rising}},
    {RequestType::FallingEdge, 0, {1, 0, 1, 0}, {Edge::Falling, Edge::Falling}},
    {RequestType::BothEdges, 0, {0, 1, 1, 1}, {Edge::Rising}}, // no change, no edge
    {RequestType::RisingEdge, gpio::flagActiveLow, {1, 0}, {Edge::Rising}},
    {RequestType::Input, 0, {1, 0}, {}},
};

TEST(SimGpio, EdgesRaisedByAnotherProcessReachTheHolderAsRequested)
{
    for (const auto& c : edgeCases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << static_cast<int>(c.type) << " flags " << c.flags);
        // A new board for each row puts the line back at level 0, where the rows assume it starts.
        TempBoard board;
        auto line = gpio::openLine(4, 7);
        // Requested before the child drives anything, because edges on a line nobody holds are
        // lost.
        ASSERT_EQ(line->request(c.type, c.flags, 0, "watcher"), 0);
        timespec before{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        const std::vector<int> levels = c.levels;
        ASSERT_EQ(inChild([levels] {
                      for (int level : levels) {
                          if (gpio::sim::drive(4, 7, level) < 0) {
                              return 1;
                          }
                      }
                      return 0;
                  }),
                  0);
        if (c.expected.empty()) {
            // A plain input has no event descriptor, so there is nothing to poll or read.
            EXPECT_EQ(line->eventFd(), -1);
            continue;
        }
        for (const auto edge : c.expected) {
            gpio::Event e{};
            ASSERT_TRUE(nextEvent(*line, e));
            EXPECT_EQ(e.edge, edge);
            // Whole seconds are compared, enough to show that the stamp comes from the monotonic
            // clock and is not left at zero.
            EXPECT_GE(e.timestamp.tv_sec, before.tv_sec);
        }
        // Catches edges the request did not ask for, such as a fall delivered to a rising-only
        // holder.
        EXPECT_FALSE(pending(*line)) << "more events than edges";
    }
}

TEST(SimGpio, EdgesWhileNobodyWaitsAreNotKept)
{
    TempBoard board;
    ASSERT_EQ(gpio::sim::drive(5, 0, 1), 0);
    auto line = gpio::openLine(5, 0);
    ASSERT_EQ(line->request(RequestType::BothEdges, 0, 0, "w"), 0);
    // The line was already at 1 when requested; an existing level is not reported as an edge.
    EXPECT_FALSE(pending(*line));
    line->release();
    ASSERT_EQ(gpio::sim::drive(5, 0, 0), 0); // released: goes nowhere
    ASSERT_EQ(line->request(RequestType::BothEdges, 0, 0, "w"), 0);
    // The fall driven while the line was free must not turn up in the new request. Had it been
    // kept, the read below would give Falling first.
    EXPECT_FALSE(pending(*line));
    ASSERT_EQ(gpio::sim::drive(5, 0, 1), 0);
    gpio::Event e{};
    ASSERT_TRUE(nextEvent(*line, e));
    EXPECT_EQ(e.edge, Edge::Rising);
}

TEST(SimGpio, LinesAreFoundByName)
{
    TempBoard board;
    ASSERT_EQ(gpio::sim::setName(6, 12, "FM_BMC_READY_N"), 0);
    auto line = gpio::findLine("FM_BMC_READY_N");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->chip(), 6u);
    EXPECT_EQ(line->offset(), 12u);
    EXPECT_EQ(line->name(), "FM_BMC_READY_N");
    errno = 0;
    // A leading part of a name is no match; the whole name has to agree.
    EXPECT_EQ(gpio::findLine("FM_BMC_READY"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gpio::findLine(""), nullptr);
    // The longest name allowed is 63 characters: 64 are refused, and 63 replace the name set
    // above.
    EXPECT_EQ(gpio::sim::setName(6, 12, std::string(64, 'x')), -1);
    EXPECT_EQ(gpio::sim::setName(6, 12, std::string(63, 'x')), 0);
}

} // namespace
