// The real board's side: libgpiod 1.6 on the kernel's GPIO chips. The
// library is opened by name when a line is first needed (base/dynlib), so
// that a process on the simulated board, or one that never touches a GPIO
// line, does not map it.

#include "backends.hpp"
#include "dynlib/dynlib.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <gpiod.h>

namespace bmc::gpio {
namespace {

// The one list of libgpiod functions used here. It is expanded twice, for the members of Gpiod and
// for binding them in gpiod(), so a function added here gets both; calling one through the table
// without listing it does not compile.
#define GPIOD_CALLS(CALL)                                                                          \
    CALL(gpiod_chip_open_by_number)                                                                \
    CALL(gpiod_chip_close)                                                                         \
    CALL(gpiod_chip_name)                                                                          \
    CALL(gpiod_chip_get_line)                                                                      \
    CALL(gpiod_line_find)                                                                          \
    CALL(gpiod_line_get_chip)                                                                      \
    CALL(gpiod_line_offset)                                                                        \
    CALL(gpiod_line_name)                                                                          \
    CALL(gpiod_line_update)                                                                        \
    CALL(gpiod_line_consumer)                                                                      \
    CALL(gpiod_line_direction)                                                                     \
    CALL(gpiod_line_active_state)                                                                  \
    CALL(gpiod_line_is_open_drain)                                                                 \
    CALL(gpiod_line_is_open_source)                                                                \
    CALL(gpiod_line_is_requested)                                                                  \
    CALL(gpiod_line_request)                                                                       \
    CALL(gpiod_line_release)                                                                       \
    CALL(gpiod_line_get_value)                                                                     \
    CALL(gpiod_line_set_value)                                                                     \
    CALL(gpiod_line_event_get_fd)                                                                  \
    CALL(gpiod_line_event_read)                                                                    \
    CALL(gpiod_ctxless_get_value)                                                                  \
    CALL(gpiod_ctxless_set_value)

struct Gpiod
{
    GPIOD_CALLS(BMC_DYNLIB_MEMBER)
};

// libgpiod's calls, or null (errno ENOSYS, the reason on standard error
// once) when the library cannot be had.
const Gpiod* gpiod()
{
    // Loaded at the first call and kept in static storage, which is what lets each GpiodLine hold
    // a plain reference to the table. A failure is kept as well: later calls return null without
    // another attempt.
    static const auto loaded =
        bmc::dynlib::load<Gpiod>(LIBGPIOD_SONAME, [](bmc::dynlib::Library& library, Gpiod& calls) {
            GPIOD_CALLS(BMC_DYNLIB_BIND)
        });
    if (loaded.get() == nullptr) {
        static const bool reported = [&] {
            std::fprintf(stderr, "bmcgpio: %s\n", loaded.error.c_str());
            return true;
        }();
        (void)reported;
        // Comes after the message because fprintf may overwrite errno, and runs on every failed
        // call so that callers can return at once without setting it themselves.
        errno = ENOSYS;
    }
    return loaded.get();
}

// A line together with the open chip it came from. The object owns the chip handle; the line
// handle belongs to the chip and dies with it. Each GpiodLine therefore needs a chip handle of its
// own, since two sharing one would close it twice.
class GpiodLine final : public Line
{
public:
    GpiodLine(const Gpiod& g, gpiod_chip* chip, gpiod_line* line) : g_(g), chip_(chip), line_(line)
    {}
    ~GpiodLine() override
    {
        // The line goes before the chip: closing the chip frees its lines, so line_ may not be
        // used after the next call.
        release();
        g_.gpiod_chip_close(chip_);
    }

    unsigned chip() const override
    {
        // The chip's name is "gpiochipN".
        const char* name = g_.gpiod_chip_name(chip_);
        const std::size_t length = std::strlen(name);
        unsigned index = 0;
        const char* digits = name;
        // Skips to the first digit: "gpiochip12" leaves "12", which gives 12.
        while (*digits != '\0' && (*digits < '0' || *digits > '9')) {
            ++digits;
        }
        // A name without digits leaves index at 0, because from_chars does not touch its result
        // when nothing matches.
        std::from_chars(digits, name + length, index);
        return index;
    }
    unsigned offset() const override { return g_.gpiod_line_offset(line_); }
    std::string name() const override { return orEmpty(g_.gpiod_line_name(line_)); }
    std::string consumer() const override
    {
        // libgpiod answers from a copy of the line's state, so it is read again from the kernel
        // first; otherwise a request or release made elsewhere since then would not show.
        g_.gpiod_line_update(line_);
        return orEmpty(g_.gpiod_line_consumer(line_));
    }
    Direction direction() const override
    {
        return g_.gpiod_line_direction(line_) == GPIOD_LINE_DIRECTION_OUTPUT ? Direction::Output
                                                                             : Direction::Input;
    }
    bool activeLow() const override
    {
        return g_.gpiod_line_active_state(line_) == GPIOD_LINE_ACTIVE_STATE_LOW;
    }
    bool openDrain() const override { return g_.gpiod_line_is_open_drain(line_); }
    bool openSource() const override { return g_.gpiod_line_is_open_source(line_); }

    int request(RequestType type, int flags, int defaultValue, const std::string& consumer) override
    {
        // Catches a second request through this same object. A line held through another object or
        // by another process is refused by the request call below.
        if (g_.gpiod_line_is_requested(line_)) {
            errno = EBUSY;
            return -1;
        }
        gpiod_line_request_config config{};
        config.consumer = consumer.c_str();
        // The type and the flags reach libgpiod as plain numbers, with no translation, so the
        // values of RequestType and of the flag constants have to equal libgpiod's own.
        config.request_type = static_cast<int>(type);
        config.flags = flags;
        return g_.gpiod_line_request(line_, &config, defaultValue);
    }
    void release() override
    {
        // Makes release() harmless on a line that is not held, so the destructor can call it
        // whether or not the user already did.
        if (g_.gpiod_line_is_requested(line_)) {
            g_.gpiod_line_release(line_);
        }
    }
    bool requested() const override { return g_.gpiod_line_is_requested(line_); }

    int getValue() override
    {
        // Being held by someone else does not count: the line must have been requested through
        // this object.
        if (!requested()) {
            errno = EPERM;
            return -1;
        }
        return g_.gpiod_line_get_value(line_);
    }
    int setValue(int value) override
    {
        // Only the request is checked here; whether the line was requested as an output is left to
        // libgpiod.
        if (!requested()) {
            errno = EPERM;
            return -1;
        }
        return g_.gpiod_line_set_value(line_, value);
    }
    // A line requested without edge events gives -1 as well, from libgpiod itself. poll() ignores
    // a negative descriptor, so such a line just never becomes ready.
    int eventFd() const override { return requested() ? g_.gpiod_line_event_get_fd(line_) : -1; }
    int readEvent(Event& event) override
    {
        gpiod_line_event e{};
        // Blocks until an event arrives, so callers that must not wait poll eventFd() first. On
        // failure the caller's event is left unchanged.
        if (g_.gpiod_line_event_read(line_, &e) < 0) {
            return -1;
        }
        event.edge = e.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? Edge::Rising : Edge::Falling;
        event.timestamp = e.ts;
        return 0;
    }

private:
    // libgpiod gives null for a line without a name or a consumer, and a std::string must not be
    // built from null.
    static std::string orEmpty(const char* s) { return s != nullptr ? s : ""; }

    const Gpiod& g_;
    gpiod_chip* chip_;
    gpiod_line* line_;
};

} // namespace

namespace detail {

std::unique_ptr<Line> gpiodOpenLine(unsigned chip, unsigned offset)
{
    const Gpiod* g = gpiod();
    if (g == nullptr) {
        return nullptr;
    }
    gpiod_chip* c = g->gpiod_chip_open_by_number(chip);
    if (c == nullptr) {
        // A missing device node shows up as ENOENT; the interface promises ENODEV for a chip that
        // does not exist. Other errors, such as a refused permission, pass through unchanged.
        if (errno == ENOENT) {
            errno = ENODEV;
        }
        return nullptr;
    }
    gpiod_line* line = g->gpiod_chip_get_line(c, offset);
    if (line == nullptr) {
        // Closing the chip may change errno, so the reason the line was refused is kept across it.
        const int saved = errno;
        g->gpiod_chip_close(c);
        errno = saved;
        return nullptr;
    }
    // From here on the GpiodLine owns the chip and closes it.
    return std::make_unique<GpiodLine>(*g, c, line);
}

std::unique_ptr<Line> gpiodFindLine(std::string_view name)
{
    const Gpiod* g = gpiod();
    if (g == nullptr) {
        return nullptr;
    }
    // A copy, because libgpiod wants a null-terminated string and a string_view does not promise
    // one.
    const std::string n{name};
    gpiod_line* line = g->gpiod_line_find(n.c_str());
    if (line == nullptr) {
        if (errno == 0) {
            errno = ENOENT;
        }
        return nullptr;
    }
    // The search leaves the chip of the found line open and hands it over only through the line.
    // Passing it to GpiodLine gets it closed in the end.
    return std::make_unique<GpiodLine>(*g, g->gpiod_line_get_chip(line), line);
}

int gpiodGetValue(unsigned chip, unsigned offset, bool activeLow, const std::string& consumer)
{
    const Gpiod* g = gpiod();
    if (g == nullptr) {
        return -1;
    }
    // libgpiod looks a chip up by name, path, label or number, so chip 3 is passed as "3" and
    // needs no device path.
    const std::string device = std::to_string(chip);
    return g->gpiod_ctxless_get_value(device.c_str(), offset, activeLow, consumer.c_str());
}

int gpiodSetValue(unsigned chip, unsigned offset, int value, bool activeLow,
                  const std::string& consumer, HoldCallback hold, void* data)
{
    const Gpiod* g = gpiod();
    if (g == nullptr) {
        return -1;
    }
    const std::string device = std::to_string(chip);
    // The value is logical: with activeLow set, 1 drives the line low. The hold callback runs
    // inside this call, so data has to stay valid only until it returns.
    return g->gpiod_ctxless_set_value(device.c_str(), offset, value, activeLow, consumer.c_str(),
                                      hold, data);
}

} // namespace detail
} // namespace bmc::gpio
