// Line contexts: single GPIO lines opened by number or by name.

#include "line_context.hpp"

#include "bmcgpio/gpio.hpp"
#include "boardroot/boardroot.hpp"
#include "boundary.hpp"
#include "pinmap/pinmap.hpp"
#include "thread_label.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>

using bmc::gpio::Line;
using bmc::gpio::RequestType;

namespace {

// Lets callers test one pointer for both a null handle and an empty one. The handle keeps
// ownership of the line.
Line* lineOf(gpio_ctx* ctx)
{
    return ctx == nullptr ? nullptr : ctx->line.get();
}

constexpr int requestAttempts = 3;
constexpr std::chrono::milliseconds requestRetryPause{10};

// A freshly opened line as gpio_ctx_init hands it out: input and output
// requests are made once (so an output starts at `value`) and released.
gpio_ctx* prepared(std::unique_ptr<Line> line, int requestType, int value)
{
    // Both ways of opening, by number and by name, report a failed open as a null line, which
    // becomes a null handle here.
    if (!line) {
        return nullptr;
    }
    auto ctx = std::make_unique<gpio_ctx>(gpio_ctx{std::move(line)});
    int rc = 0;
    if (requestType == static_cast<int>(RequestType::Input)) {
        rc = gpio_ctx_helper(ctx.get(), requestType, 0, 0);
    } else if (requestType == static_cast<int>(RequestType::Output)) {
        rc = gpio_ctx_helper(ctx.get(), requestType, 0, value);
    } else {
        // With any other request type the handle goes out unrequested; the first read, write or
        // configuration makes the request.
        return ctx.release();
    }
    if (rc != 0) {
        return nullptr; // closes the chip
    }
    // Releasing ends the request but keeps the line open, so a later read or write makes its own
    // request.
    ctx->line->release();
    return ctx.release();
}

// Reads a line, requesting it as `requestType` first when it is not.
int readRequested(gpio_ctx* ctx, int requestType)
{
    Line* line = lineOf(ctx);
    if (line == nullptr) {
        return -1;
    }
    // A line still requested, for instance after gpio_ctx_config_pin, is read under that
    // configuration and `requestType` is ignored. The release below then ends that configuration.
    if (!line->requested()) {
        const int rc = gpio_ctx_helper(ctx, requestType, 0, 0);
        if (rc != 0) {
            return rc;
        }
    }
    const int value = line->getValue();
    line->release();
    return value;
}

// For example, gpio 70 becomes chip 2, offset 6. A number that no chip holds gives a null handle
// before anything is opened.
gpio_ctx* openByNumber(unsigned int gpio, int requestType, int value)
{
    int offset = 0;
    const int chip = get_chip_ix_offset(gpio, &offset);
    if (chip < 0) {
        return nullptr;
    }
    return prepared(bmc::gpio::openLine(static_cast<unsigned>(chip), static_cast<unsigned>(offset)),
                    requestType, value);
}

// Writes a line, requesting it as an output at `value` first when it is not
// requested; the line is released afterwards either way.
int writeReleased(gpio_ctx* ctx, int value)
{
    Line* line = ctx->line.get();
    int rc = 0;
    if (line->requested()) {
        rc = line->setValue(value);
    } else {
        // The request itself carries `value`, so no setValue follows. A failed request returns at
        // once, with nothing to release.
        rc = gpio_ctx_helper(ctx, static_cast<int>(RequestType::Output), 0, value);
        if (rc != 0) {
            return rc;
        }
    }
    line->release();
    return rc;
}

// Tries up to requestAttempts times and stops at the first success. The result is 0 or the code of
// the last failed attempt.
int requestWithRetries(Line* line, int requestType, int flags, int defaultValue)
{
    // Held in a local so that label.data() stays valid through every attempt.
    const auto label = bmc::pinmap::threadLabel();
    const auto pause = bmc::scaled(requestRetryPause);
    int rc = -1;
    for (int attempt = 0; attempt < requestAttempts; ++attempt) {
        // Pauses fall only between attempts: three failures mean two pauses.
        if (attempt > 0) {
            // The count is split as nanoseconds: 10,000,000 gives 0 seconds and 10,000,000
            // nanoseconds.
            gpio_nano_sleep(static_cast<time_t>(pause.count() / 1'000'000'000),
                            static_cast<long>(pause.count() % 1'000'000'000));
        }
        rc =
            line->request(static_cast<RequestType>(requestType), flags, defaultValue, label.data());
        if (rc == 0) {
            break;
        }
    }
    return rc;
}

} // namespace

extern "C" {

// Both bounds of a row are inclusive and the rows do not overlap, so a number matches at most one
// chip. An offset is the distance from the row's first number.
const gpio_chip_map chip_map[8] = {
    {0, 31, "0", 0},    {32, 63, "1", 1},   {64, 95, "2", 2},   {96, 127, "3", 3},
    {128, 159, "4", 4}, {160, 191, "5", 5}, {192, 223, "6", 6}, {224, 255, "7", 7},
};

// Returns 0 with the thread's name in `buffer`, otherwise 7, the length of "unknown", even when
// the text was cut or there was no buffer. On Linux a buffer under 16 bytes takes this second
// path.
int gpio_get_thread_name(char* buffer, size_t size)
{
    if (buffer != nullptr && size > 0 &&
        ::pthread_getname_np(::pthread_self(), buffer, size) == 0) {
        return 0;
    }
    constexpr char unknown[] = "unknown";
    if (buffer != nullptr && size > 0) {
        // Leaves room for the terminating zero: a size of 4 copies 3 characters, "unk". The size
        // is above 0 here, so the subtraction cannot wrap.
        const size_t n = std::min(size - 1, sizeof unknown - 1);
        std::memcpy(buffer, unknown, n);
        buffer[n] = '\0';
    }
    return static_cast<int>(sizeof unknown - 1);
}

// For gpio 70 the row 64 to 95 matches: `offset` becomes 6 and the result is 2. On failure
// `offset` is left untouched.
int get_chip_ix_offset(unsigned int gpio, int* offset)
{
    // 256 passes this test but lies in no row, so it ends at the final -1.
    if (gpio > 256 || offset == nullptr) {
        return -1;
    }
    for (const gpio_chip_map& row : chip_map) {
        if (gpio >= row.first && gpio <= row.last) {
            *offset = static_cast<int>(gpio - row.first);
            return static_cast<int>(row.index);
        }
    }
    return -1;
}

int gpio_nano_sleep(time_t seconds, long nanoseconds)
{
    timespec wait{seconds, nanoseconds};
    timespec remaining{};
    while (::nanosleep(&wait, &remaining) != 0) {
        // Only a signal is worth resuming after; an invalid time, such as 1,000,000,000
        // nanoseconds, would fail again on every try.
        if (errno != EINTR) {
            std::fputs("Faulty nano sleep\n", stderr);
            return -1;
        }
        // Continues with the time left, so signals do not restart the full wait.
        wait = remaining;
    }
    return 0;
}

// The caller owns the handle and ends it with gpio_ctx_close.
gpio_ctx* gpio_ctx_init(unsigned int gpio, int requestType, int value)
{
    return bmc::pinmap::atBoundary<gpio_ctx*>(
        nullptr, [gpio, requestType, value] { return openByNumber(gpio, requestType, value); });
}

gpio_ctx* gpio_ctx_init_by_name(const char* lineName, int requestType, int value)
{
    if (lineName == nullptr) {
        return nullptr;
    }
    return bmc::pinmap::atBoundary<gpio_ctx*>(nullptr, [lineName, requestType, value] {
        return prepared(bmc::gpio::findLine(lineName), requestType, value);
    });
}

// Destroys the line with its handle; null is accepted and does nothing.
void gpio_ctx_close(gpio_ctx* line)
{
    delete line;
}

int gpio_ctx_write(gpio_ctx* line, int value)
{
    // Checked here because writeReleased dereferences the handle without a test.
    if (line == nullptr) {
        return -1;
    }
    return bmc::pinmap::atBoundary(-1, [line, value] { return writeReleased(line, value); });
}

int gpio_ctx_read(gpio_ctx* line)
{
    return bmc::pinmap::atBoundary(
        -1, [line] { return readRequested(line, static_cast<int>(RequestType::Input)); });
}

int gpio_ctx_read_asis(gpio_ctx* line)
{
    return bmc::pinmap::atBoundary(
        -1, [line] { return readRequested(line, static_cast<int>(RequestType::AsIs)); });
}

int gpio_ctx_config_pin(gpio_ctx* line, int requestType, int flags, int defaultValue)
{
    if (line == nullptr) {
        return -1;
    }
    // An earlier request has to end before the line can be requested anew. On success the line
    // stays requested, which the event calls and gpio_ctx_int_read rely on.
    line->line->release();
    return gpio_ctx_helper(line, requestType, flags, defaultValue);
}

int gpio_ctx_get_pin_fd(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    return line == nullptr ? -1 : line->eventFd();
}

int gpio_ctx_read_event(gpio_ctx* ctx, struct timespec* timestamp)
{
    Line* line = lineOf(ctx);
    if (line == nullptr) {
        return -1;
    }
    bmc::gpio::Event event;
    if (line->readEvent(event) != 0) {
        return -1;
    }
    if (timestamp != nullptr) {
        *timestamp = event.timestamp;
    }
    // These are the edge codes the pin event watches compare against: 0 for rising, 1 for anything
    // else. A negative result is left for failure.
    return event.edge == bmc::gpio::Edge::Rising ? 0 : 1;
}

// Neither requests nor releases the line, so repeated reads keep the current configuration. An
// unrequested line gives -1.
int gpio_ctx_int_read(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    if (line == nullptr || !line->requested()) {
        return -1;
    }
    return line->getValue();
}

// A null handle answers 0 here and in the three queries below, so 0 alone does not prove the
// opposite state.
int gpio_ctx_is_output(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    return line != nullptr && line->direction() == bmc::gpio::Direction::Output ? 1 : 0;
}

int gpio_ctx_is_input(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    return line != nullptr && line->direction() == bmc::gpio::Direction::Input ? 1 : 0;
}

int gpio_ctx_is_open_drian(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    return line != nullptr && line->openDrain() ? 1 : 0;
}

int gpio_ctx_is_open_source(gpio_ctx* ctx)
{
    Line* line = lineOf(ctx);
    return line != nullptr && line->openSource() ? 1 : 0;
}

} // extern "C"

// The shared way to request a line. It does not release an existing request first; callers do that
// or check requested() beforehand.
int gpio_ctx_helper(gpio_ctx* ctx, int requestType, int flags, int defaultValue)
{
    Line* line = lineOf(ctx);
    if (line == nullptr) {
        return -1;
    }
    return bmc::pinmap::atBoundary(-1, [line, requestType, flags, defaultValue] {
        return requestWithRetries(line, requestType, flags, defaultValue);
    });
}
