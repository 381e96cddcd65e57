#pragma once

// bmcgpio: the board's GPIO lines behind one narrow interface.
//
// Two sides serve it. On a real board (no path root set) it is libgpiod 1.6
// on the kernel's GPIO character devices. On the simulated board ($BMC_SYSROOT
// set) it is the simulated GPIO controller under the path root: chips 0 to 7
// of 32 lines each, with their levels, directions, requests and edge events
// shared by every process (see bmcgpio/sim.hpp for the board's side of it).
// simulated() tells which side is in use; it follows $BMC_SYSROOT at each
// call.
//
// The semantics are libgpiod's: a line has one holder at a time (a second
// request fails with EBUSY, also within one process), a line must be
// requested before it is read or written, edge events are delivered only to
// a line requested for them, and the numbering of request types, flags,
// directions and edges is libgpiod's.
//
// Errors: calls returning int give -1 with errno set; calls returning a
// pointer give null with errno set. Nothing here throws or prints.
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

// True when the simulated board's GPIO controller is in use.
BMCGPIO_API bool simulated();

// Line `offset` of chip `chip`, not requested. ENODEV when there is no such
// chip, EINVAL when the chip has no such line.
BMCGPIO_API std::unique_ptr<Line> openLine(unsigned chip, unsigned offset);

// The first line (in chip and offset order) whose name is `name`; ENOENT
// when there is none.
BMCGPIO_API std::unique_ptr<Line> findLine(std::string_view name);

// libgpiod's context-less reads and writes: request, access and release in
// one call. getValue requests the line as input and gives 0 or 1.
// setValue requests it as output at `value` (non-zero counts as 1), calls
// `hold(data)` while the line is held (when `hold` is not null), then
// releases it; the line keeps its level. Both fail with EBUSY while the line
// is held by someone else.
using HoldCallback = void (*)(void*);
BMCGPIO_API int getValue(unsigned chip, unsigned offset, bool activeLow,
                         const std::string& consumer);
BMCGPIO_API int setValue(unsigned chip, unsigned offset, int value, bool activeLow,
                         const std::string& consumer, HoldCallback hold, void* data);

} // namespace bmc::gpio
