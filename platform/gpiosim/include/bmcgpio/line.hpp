#pragma once

// A GPIO line as libgpiod 1.6 models it: the interface both sides of the
// board's GPIO access implement, libgpiod's own in libbmcgpio on a real
// board and the simulated controller's (libbmcgpiosim) on the simulated one.
//
// The semantics are libgpiod's: a line has one holder at a time (a second
// request fails with EBUSY, also within one process), a line must be
// requested before it is read or written, edge events are delivered only to
// a line requested for them, and the numbering of request types, flags,
// directions and edges is libgpiod's.
//
// Errors: calls returning int give -1 with errno set. Nothing here throws
// or prints.
//
// Threads: one Line object must not be used by two threads at once;
// different objects may be used concurrently.

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#define BMCGPIO_API __attribute__((visibility("default")))

namespace bmc::gpio {

inline constexpr unsigned linesPerChip = 32;

// Line request types (GPIOD_LINE_REQUEST_*).
enum class RequestType : int
{
    AsIs = 1,
    Input = 2,
    Output = 3,
    FallingEdge = 4,
    RisingEdge = 5,
    BothEdges = 6,
};

// Line request flags (GPIOD_LINE_REQUEST_FLAG_*), OR-ed together.
inline constexpr int flagOpenDrain = 1 << 0;
inline constexpr int flagOpenSource = 1 << 1;
inline constexpr int flagActiveLow = 1 << 2;

// GPIOD_LINE_DIRECTION_*.
enum class Direction : int
{
    Input = 1,
    Output = 2,
};

// GPIOD_LINE_EVENT_*.
enum class Edge : int
{
    Rising = 1,
    Falling = 2,
};

struct Event
{
    Edge edge = Edge::Rising;
    timespec timestamp{}; // CLOCK_MONOTONIC
};

// One line of one chip. The chip stays open while the object lives; the
// destructor releases a request still held.
class BMCGPIO_API Line
{
public:
    virtual ~Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    virtual unsigned chip() const = 0;        // chip index: the N of gpiochipN
    virtual unsigned offset() const = 0;      // line offset in the chip
    virtual std::string name() const = 0;     // "" when the line has no name
    virtual std::string consumer() const = 0; // the holder's label, "" when free
    virtual Direction direction() const = 0;
    virtual bool activeLow() const = 0;
    virtual bool openDrain() const = 0;
    virtual bool openSource() const = 0;

    // Requests the line with `consumer` as the holder's label. `defaultValue`
    // is the level an output starts at. EBUSY when the line is held (by this
    // object too), EINVAL for an unknown type.
    virtual int request(RequestType type, int flags, int defaultValue,
                        const std::string& consumer) = 0;
    // Gives the request up (nothing when not requested). An output keeps its
    // level.
    virtual void release() = 0;
    virtual bool requested() const = 0;

    // The line's value (0 or 1, after active-low); EPERM when not requested.
    virtual int getValue() = 0;
    // Drives a line requested as output; EPERM otherwise.
    virtual int setValue(int value) = 0;

    // A descriptor that polls readable (POLLIN) while an edge event is
    // pending; -1 unless the line is requested for edge events.
    virtual int eventFd() const = 0;
    // Takes the next edge event, waiting for one when none is pending.
    virtual int readEvent(Event& event) = 0;

protected:
    Line() = default;
};

// libgpiod's context-less calls take a callback that runs while the line is
// held (see bmcgpio/gpio.hpp).
using HoldCallback = void (*)(void*);

} // namespace bmc::gpio
