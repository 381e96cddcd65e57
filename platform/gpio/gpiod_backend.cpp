// The real board's side: libgpiod 1.6 on the kernel's GPIO chips.

#include "backends.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <gpiod.h>

namespace bmc::gpio {
namespace {

// Wraps a libgpiod line together with the chip it came from. The object owns the chip handle; the
// line handle belongs to the chip and is valid only while that stays open, so each object needs a
// chip handle of its own.
class GpiodLine final : public Line
{
public:
    GpiodLine(gpiod_chip* chip, gpiod_line* line) : chip_(chip), line_(line) {}
    ~GpiodLine() override
    {
        // The order matters: gpiod_chip_close() frees the chip's line handles, so line_ could not
        // be released after it.
        release();
        gpiod_chip_close(chip_);
    }

    unsigned chip() const override
    {
        // The chip's name is "gpiochipN".
        const char* name = gpiod_chip_name(chip_);
        const std::size_t length = std::strlen(name);
        unsigned index = 0;
        const char* digits = name;
        // Skips to the first digit and parses from there: "gpiochip12" gives 12. A name without
        // digits leaves the index at 0.
        while (*digits != '\0' && (*digits < '0' || *digits > '9')) {
            ++digits;
        }
        std::from_chars(digits, name + length, index);
        return index;
    }
    unsigned offset() const override { return gpiod_line_offset(line_); }
    std::string name() const override { return orEmpty(gpiod_line_name(line_)); }
    std::string consumer() const override
    {
        // libgpiod answers from line information it has cached, so it is refreshed first to show a
        // holder that came or went since.
        gpiod_line_update(line_);
        return orEmpty(gpiod_line_consumer(line_));
    }
    Direction direction() const override
    {
        return gpiod_line_direction(line_) == GPIOD_LINE_DIRECTION_OUTPUT ? Direction::Output
                                                                          : Direction::Input;
    }
    bool activeLow() const override
    {
        return gpiod_line_active_state(line_) == GPIOD_LINE_ACTIVE_STATE_LOW;
    }
    bool openDrain() const override { return gpiod_line_is_open_drain(line_); }
    bool openSource() const override { return gpiod_line_is_open_source(line_); }

    int request(RequestType type, int flags, int defaultValue, const std::string& consumer) override
    {
        if (gpiod_line_is_requested(line_)) {
            errno = EBUSY;
            return -1;
        }
        gpiod_line_request_config config{};
        // The label is borrowed, not copied, and config must not outlive this call. Type and flags
        // pass through unchanged because their numbers are libgpiod's.
        config.consumer = consumer.c_str();
        config.request_type = static_cast<int>(type);
        config.flags = flags;
        return gpiod_line_request(line_, &config, defaultValue);
    }
    void release() override
    {
        if (gpiod_line_is_requested(line_)) {
            gpiod_line_release(line_);
        }
    }
    bool requested() const override { return gpiod_line_is_requested(line_); }

    int getValue() override
    {
        if (!requested()) {
            errno = EPERM;
            return -1;
        }
        return gpiod_line_get_value(line_);
    }
    int setValue(int value) override
    {
        if (!requested()) {
            errno = EPERM;
            return -1;
        }
        return gpiod_line_set_value(line_, value);
    }
    int eventFd() const override { return requested() ? gpiod_line_event_get_fd(line_) : -1; }
    int readEvent(Event& event) override
    {
        gpiod_line_event e{};
        // A failed read returns before `event` is touched.
        if (gpiod_line_event_read(line_, &e) < 0) {
            return -1;
        }
        event.edge = e.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? Edge::Rising : Edge::Falling;
        event.timestamp = e.ts;
        return 0;
    }

private:
    // libgpiod gives null for a line without name or consumer, and a std::string must not be built
    // from null.
    static std::string orEmpty(const char* s) { return s != nullptr ? s : ""; }

    gpiod_chip* chip_;
    gpiod_line* line_;
};

} // namespace

namespace detail {

std::unique_ptr<Line> gpiodOpenLine(unsigned chip, unsigned offset)
{
    gpiod_chip* c = gpiod_chip_open_by_number(chip);
    if (c == nullptr) {
        // A missing device node means there is no such chip, which the interface reports as
        // ENODEV.
        if (errno == ENOENT) {
            errno = ENODEV;
        }
        return nullptr;
    }
    gpiod_line* line = gpiod_chip_get_line(c, offset);
    if (line == nullptr) {
        // Closing the chip may overwrite errno, which still holds why the line was refused.
        const int saved = errno;
        gpiod_chip_close(c);
        errno = saved;
        return nullptr;
    }
    return std::make_unique<GpiodLine>(c, line);
}

std::unique_ptr<Line> gpiodFindLine(std::string_view name)
{
    // A string_view need not end in NUL, so the name is copied for the C call.
    const std::string n{name};
    gpiod_line* line = gpiod_line_find(n.c_str());
    if (line == nullptr) {
        if (errno == 0) {
            errno = ENOENT;
        }
        return nullptr;
    }
    // gpiod_line_find() leaves the found line's chip open, and the new object takes over closing
    // it.
    return std::make_unique<GpiodLine>(gpiod_line_get_chip(line), line);
}

int gpiodGetValue(unsigned chip, unsigned offset, bool activeLow, const std::string& consumer)
{
    // The context-less calls look a chip up by text, and a string of digits counts as its number:
    // "3" opens gpiochip3.
    const std::string device = std::to_string(chip);
    return gpiod_ctxless_get_value(device.c_str(), offset, activeLow, consumer.c_str());
}

int gpiodSetValue(unsigned chip, unsigned offset, int value, bool activeLow,
                  const std::string& consumer, HoldCallback hold, void* data)
{
    const std::string device = std::to_string(chip);
    return gpiod_ctxless_set_value(device.c_str(), offset, value, activeLow, consumer.c_str(), hold,
                                   data);
}

} // namespace detail
} // namespace bmc::gpio
