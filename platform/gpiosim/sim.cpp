// The simulated GPIO controller: chips of 32 lines kept in files under the
// path root, shared by every process (layout in platform/README.md).

#include "bmcgpio/sim.hpp"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::gpio {
namespace {

using bmc::Fd;
using simstate::FileLock;

struct Record
{
    uint8_t level;
    uint8_t direction;
    uint8_t type; // 0 free, else the holder's RequestType
    uint8_t flags;
    uint32_t pid;
    char consumer[32];
    char name[64];
    uint8_t reserved[24];
};
static_assert(sizeof(Record) == 128);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are stored little-endian");

// An edge event as it travels through a line's FIFO from deliver() to readEvent(). Both ends must
// agree on the 24 bytes.
struct WireEvent
{
    int64_t sec;
    int64_t nsec;
    uint32_t edge;
    uint32_t reserved;
};
static_assert(sizeof(WireEvent) == 24);

bool isEdge(uint8_t type)
{
    return type >= static_cast<uint8_t>(RequestType::FallingEdge) &&
           type <= static_cast<uint8_t>(RequestType::BothEdges);
}

bool alive(uint32_t pid)
{
    // kill() with pid 0 addresses the caller's own process group and would succeed, so 0 has to be
    // ruled out first.
    if (pid == 0) {
        return false;
    }
    // Signal 0 tests for existence without sending anything. EPERM also means the process exists,
    // but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A request counts only while its process lives, so a holder that died without releasing does not
// keep the line busy.
bool held(const Record& r)
{
    return r.type != 0 && alive(r.pid);
}

std::string text(const char* field, std::size_t size)
{
    // strnlen() stops at the field's end, so a field filled without a closing NUL is not read
    // past.
    return {field, strnlen(field, size)};
}

void copyText(char* field, std::size_t size, std::string_view value)
{
    // Clearing the whole field first removes the tail of a longer old text. At least one NUL stays
    // at the end, so a consumer label of 40 characters is cut to 31.
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}

std::string fifoPath(unsigned chip, unsigned offset)
{
    return simstate::path("gpio/events/" + std::to_string(chip) + "." + std::to_string(offset));
}

// The chip's file, made on first use with every line an input at level 0.
// -1 with errno when the chip or line does not exist.
Fd openChip(unsigned chip, unsigned offset)
{
    if (chip >= sim::chipCount) {
        errno = ENODEV;
        return {};
    }
    if (offset >= linesPerChip) {
        errno = EINVAL;
        return {};
    }
    int error = 0;
    Fd fd = simstate::openSized(
        simstate::path("gpio/chip" + std::to_string(chip)), linesPerChip * sizeof(Record),
        [](std::span<uint8_t> bytes) {
            for (std::size_t i = 0; i < linesPerChip; ++i) {
                bytes[i * sizeof(Record) + 1] = static_cast<uint8_t>(Direction::Input);
            }
        },
        error);
    if (!fd.valid()) {
        errno = -error;
    }
    return fd;
}

// Fetches a whole record from its place in the file and turns the negative error number of the
// file helper into errno. It takes no lock itself.
int readRecord(int fd, unsigned offset, Record& r)
{
    if (int rc = bmc::readAt(fd, &r, sizeof r, offset * sizeof r); rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

// Writes the whole record back, so the caller must hold the exclusive lock since it read `r`;
// otherwise it could undo another process's change.
int writeRecord(int fd, unsigned offset, const Record& r)
{
    if (int rc = bmc::writeAt(fd, &r, sizeof r, offset * sizeof r); rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

// Reads the record at `offset` under `lock`, which the caller took on `fd`
// and holds for whatever it does next. -1 with errno set when the lock was
// not taken or the read failed.
int readLocked(const FileLock& lock, int fd, unsigned offset, Record& r)
{
    if (lock.error() < 0) {
        errno = -lock.error();
        return -1;
    }
    return readRecord(fd, offset, r);
}

// Hands the edge to the line's holder, when it waits for that edge. The
// FIFO is opened without blocking: with no reader there is nobody to tell.
void deliver(unsigned chip, unsigned offset, const Record& r, Edge edge)
{
    const auto type = static_cast<RequestType>(r.type);
    const bool admitted = type == RequestType::BothEdges ||
                          (type == RequestType::RisingEdge && edge == Edge::Rising) ||
                          (type == RequestType::FallingEdge && edge == Edge::Falling);
    if (!admitted) {
        return;
    }
    // The holder keeps its FIFO open for reading while it has the request, so this open finds a
    // reader then.
    Fd fifo{::open(fifoPath(chip, offset).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!fifo.valid()) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const WireEvent e{now.tv_sec, now.tv_nsec, static_cast<uint32_t>(edge), 0};
    // One write of less than PIPE_BUF bytes: whole or not at all.
    [[maybe_unused]] const ssize_t n = ::write(fifo.get(), &e, sizeof e);
}

// A handle on one line of a chip file. The record in the file is the truth shared between
// processes; the members remember only what this object requested. Methods that use the record
// lock the file for each access, so nothing stays locked between calls.
class SimLine final : public Line
{
public:
    SimLine(unsigned chip, unsigned offset, Fd fd)
        : chip_(chip), offset_(offset), fd_(std::move(fd))
    {}
    ~SimLine() override { release(); }

    unsigned chip() const override { return chip_; }
    unsigned offset() const override { return offset_; }

    std::string name() const override
    {
        Record r{};
        return current(r) ? text(r.name, sizeof r.name) : std::string{};
    }

    std::string consumer() const override
    {
        Record r{};
        // The label of a dead holder may still be in the record; held() hides it.
        return current(r) && held(r) ? text(r.consumer, sizeof r.consumer) : std::string{};
    }

    Direction direction() const override
    {
        Record r{};
        // A record that cannot be read is reported as an input.
        if (current(r) && r.direction == static_cast<uint8_t>(Direction::Output)) {
            return Direction::Output;
        }
        return Direction::Input;
    }

    bool activeLow() const override { return flags() & flagActiveLow; }
    bool openDrain() const override { return flags() & flagOpenDrain; }
    bool openSource() const override { return flags() & flagOpenSource; }

    int request(RequestType type, int flags, int defaultValue, const std::string& consumer) override
    {
        const auto t = static_cast<int>(type);
        if (t < static_cast<int>(RequestType::AsIs) ||
            t > static_cast<int>(RequestType::BothEdges) ||
            (flags & ~(flagOpenDrain | flagOpenSource | flagActiveLow)) != 0) {
            errno = EINVAL;
            return -1;
        }
        if (requested_) {
            errno = EBUSY;
            return -1;
        }
        // The exclusive lock covers the read, the check and the write below, so two processes
        // cannot both find the line free and take it.
        FileLock lock(fd_.get(), FileLock::Mode::Exclusive);
        Record r{};
        if (readLocked(lock, fd_.get(), offset_, r) < 0) {
            return -1;
        }
        if (held(r)) {
            errno = EBUSY;
            return -1;
        }
        Fd events;
        // The FIFO is opened before the record is written. If that fails, the line stays free, and
        // once the record shows an edge request there is a reader for its events.
        if (isEdge(static_cast<uint8_t>(t))) {
            events = openEvents();
            if (!events.valid()) {
                return -1;
            }
        }
        const bool low = flags & flagActiveLow;
        r.type = static_cast<uint8_t>(t);
        r.flags = static_cast<uint8_t>(flags);
        r.pid = static_cast<uint32_t>(::getpid());
        copyText(r.consumer, sizeof r.consumer, consumer);
        if (type == RequestType::Output) {
            r.direction = static_cast<uint8_t>(Direction::Output);
            // Turns the logical value into the raw level: 1 on an active-low line is stored as 0,
            // and 0 as 1. Besides Output, no request type changes the level, and AsIs leaves the
            // direction alone too.
            r.level = static_cast<uint8_t>((defaultValue != 0) != low);
        } else if (type != RequestType::AsIs) {
            r.direction = static_cast<uint8_t>(Direction::Input);
        }
        if (writeRecord(fd_.get(), offset_, r) < 0) {
            return -1;
        }
        // The members change only after the record is stored, so a failed request leaves the
        // object unrequested.
        requested_ = true;
        type_ = type;
        flags_ = flags;
        events_ = std::move(events);
        return 0;
    }

    void release() override
    {
        if (!requested_) {
            return;
        }
        // Marked first, so the object counts as unrequested whatever happens to the record below,
        // and a second call does nothing.
        requested_ = false;
        events_ = Fd{};
        FileLock lock(fd_.get(), FileLock::Mode::Exclusive);
        Record r{};
        if (readLocked(lock, fd_.get(), offset_, r) < 0) {
            return;
        }
        // A child of a fork shares the object but not the request.
        if (r.pid != static_cast<uint32_t>(::getpid())) {
            return;
        }
        // Clears just the holder's fields. Direction and level stay, which is how an output keeps
        // its level after release.
        r.type = 0;
        r.flags = 0;
        r.pid = 0;
        std::memset(r.consumer, 0, sizeof r.consumer);
        writeRecord(fd_.get(), offset_, r);
    }

    bool requested() const override { return requested_; }

    int getValue() override
    {
        if (!requested_) {
            errno = EPERM;
            return -1;
        }
        Record r{};
        if (!current(r)) {
            return -1;
        }
        // The raw level is inverted for an active-low request: level 0 reads as 1. This also works
        // for a line held as output.
        return (r.level != 0) != ((flags_ & flagActiveLow) != 0) ? 1 : 0;
    }

    int setValue(int value) override
    {
        // A line taken AsIs cannot be driven, even when its direction is output.
        if (!requested_ || type_ != RequestType::Output) {
            errno = EPERM;
            return -1;
        }
        FileLock lock(fd_.get(), FileLock::Mode::Exclusive);
        Record r{};
        if (readLocked(lock, fd_.get(), offset_, r) < 0) {
            return -1;
        }
        // The same inversion as in request(): setting 0 on an active-low line stores 1. No edge
        // event comes of it; those come from sim::drive().
        r.level = static_cast<uint8_t>((value != 0) != ((flags_ & flagActiveLow) != 0));
        return writeRecord(fd_.get(), offset_, r);
    }

    // events_ is open only during an edge request, so any other state gives -1.
    int eventFd() const override { return events_.valid() ? events_.get() : -1; }

    int readEvent(Event& event) override
    {
        if (!events_.valid()) {
            errno = EPERM;
            return -1;
        }
        WireEvent e{};
        ssize_t n = 0;
        do {
            // The FIFO is opened in blocking mode, so this waits for an event; a signal that
            // interrupts the wait just starts it again.
            n = ::read(events_.get(), &e, sizeof e);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return -1;
        }
        // Anything but one whole event with a known edge is refused with EIO, and `event` is left
        // as it was.
        if (n != sizeof e || (e.edge != static_cast<uint32_t>(Edge::Rising) &&
                              e.edge != static_cast<uint32_t>(Edge::Falling))) {
            errno = EIO;
            return -1;
        }
        event.edge = static_cast<Edge>(e.edge);
        event.timestamp.tv_sec = static_cast<time_t>(e.sec);
        event.timestamp.tv_nsec = static_cast<long>(e.nsec);
        return 0;
    }

private:
    // Reads the line's record under a shared lock, so it never sees a write half done. False means
    // errno is set and `r` must not be used.
    bool current(Record& r) const
    {
        FileLock lock(fd_.get(), FileLock::Mode::Shared);
        return readLocked(lock, fd_.get(), offset_, r) == 0;
    }

    int flags() const
    {
        // The holder answers from its own request without reading the file. Otherwise the flags of
        // a living holder in the record count, and a free or unreadable line gives 0.
        if (requested_) {
            return flags_;
        }
        Record r{};
        return current(r) && held(r) ? r.flags : 0;
    }

    // The line's event FIFO, opened for reading (and writing, so that it
    // never reports a hang-up while no driver has it open).
    Fd openEvents()
    {
        const std::string path = fifoPath(chip_, offset_);
        if (int rc = simstate::makeDirs(path.substr(0, path.find_last_of('/'))); rc < 0) {
            errno = -rc;
            return {};
        }
        // A FIFO left by an earlier request is used again, so EEXIST is no failure.
        if (::mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST) {
            return {};
        }
        // On Linux, opening a FIFO for both reading and writing does not wait for a peer.
        // O_NOFOLLOW refuses a symbolic link at this path.
        Fd fd{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd.valid()) {
            return {};
        }
        struct stat st
        {};
        // Since EEXIST was accepted above, the path may be something other than a FIFO, such as a
        // plain file, and that is turned down.
        if (::fstat(fd.get(), &st) < 0 || !S_ISFIFO(st.st_mode)) {
            errno = EEXIST;
            return {};
        }
        return fd;
    }

    unsigned chip_;
    unsigned offset_;
    // The chip's file, kept open for the object's life; locks, reads and writes all go through it.
    Fd fd_;
    bool requested_ = false;
    RequestType type_ = RequestType::AsIs;
    int flags_ = 0;
    Fd events_;
};

// Opens the chip, reads the line's record under a `mode` lock of its file
// and returns what `body` makes of the descriptor and the record while the
// lock is held. -1 with errno set when a step fails.
template <typename Body>
int withRecord(unsigned chip, unsigned offset, FileLock::Mode mode, Body body)
{
    try {
        Fd fd = openChip(chip, offset);
        if (!fd.valid()) {
            return -1;
        }
        // Declared after `fd`, so it is destroyed first and the descriptor is still open when the
        // lock ends.
        FileLock lock(fd.get(), mode);
        Record r{};
        if (readLocked(lock, fd.get(), offset, r) < 0) {
            return -1;
        }
        return body(fd.get(), r);
    } catch (const std::bad_alloc&) {
        // Building the path may allocate; the callers in sim promise -1 with errno, not an
        // exception.
        errno = ENOMEM;
        return -1;
    }
}

// Makes a handle without reading the line's record or checking for a holder; a busy line shows
// itself at request().
std::unique_ptr<Line> openLine(unsigned chip, unsigned offset)
{
    Fd fd = openChip(chip, offset);
    if (!fd.valid()) {
        return nullptr;
    }
    return std::make_unique<SimLine>(chip, offset, std::move(fd));
}

std::unique_ptr<Line> findLine(std::string_view name)
{
    // Unnamed lines have an empty name in their record, so an empty search would match the first
    // of them; it gives ENOENT instead.
    if (!name.empty()) {
        for (unsigned chip = 0; chip < sim::chipCount; ++chip) {
            // Offset 0 is valid on every chip and serves just to pass the range check. A chip that
            // cannot be opened ends the search with its own errno.
            Fd fd = openChip(chip, 0);
            if (!fd.valid()) {
                return nullptr;
            }
            FileLock lock(fd.get(), FileLock::Mode::Shared);
            for (unsigned offset = 0; offset < linesPerChip; ++offset) {
                Record r{};
                if (readRecord(fd.get(), offset, r) < 0) {
                    return nullptr;
                }
                if (text(r.name, sizeof r.name) == name) {
                    // The first match ends the search, so of two lines with one name the lower
                    // chip, then the lower offset, wins.
                    return std::make_unique<SimLine>(chip, offset, std::move(fd));
                }
            }
        }
    }
    errno = ENOENT;
    return nullptr;
}

int lineGetValue(std::unique_ptr<Line> line, bool activeLow, const std::string& consumer)
{
    if (!line) {
        return -1;
    }
    // Requesting as input also stores that direction, so a line that was an output stays an input
    // after this read. Its level is untouched.
    if (line->request(RequestType::Input, activeLow ? flagActiveLow : 0, 0, consumer) < 0) {
        return -1;
    }
    const int value = line->getValue();
    const int saved = errno;
    line->release();
    errno = saved;
    return value;
}

int lineSetValue(std::unique_ptr<Line> line, int value, bool activeLow, const std::string& consumer,
                 HoldCallback hold, void* data)
{
    if (!line) {
        return -1;
    }
    // The level is in the file once this succeeds, so `hold` runs with the line already at its
    // value.
    if (line->request(RequestType::Output, activeLow ? flagActiveLow : 0, value != 0 ? 1 : 0,
                      consumer) < 0) {
        return -1;
    }
    int rc = 0;
    if (hold != nullptr) {
        try {
            hold(data);
        } catch (...) {
            // The holder's callback failed; the line is given up all the same.
            errno = ECANCELED;
            rc = -1;
        }
    }
    line->release();
    return rc;
}

} // namespace

namespace sim {

int drive(unsigned chip, unsigned offset, int level)
{
    return withRecord(chip, offset, FileLock::Mode::Exclusive, [&](int fd, Record& r) {
        const auto next = static_cast<uint8_t>(level != 0);
        // No change of level means no write and no event: driving 1 twice gives one rising edge at
        // most.
        if (r.level == next) {
            return 0;
        }
        r.level = next;
        // The level is stored before the holder is told, and a failed write sends no event.
        if (writeRecord(fd, offset, r) < 0) {
            return -1;
        }
        if (held(r) && isEdge(r.type)) {
            // Edges are seen as the holder sees them: raw 0 to 1 on an active-low request is a
            // falling edge.
            const bool rising = (next != 0) != ((r.flags & flagActiveLow) != 0);
            deliver(chip, offset, r, rising ? Edge::Rising : Edge::Falling);
        }
        return 0;
    });
}

int level(unsigned chip, unsigned offset)
{
    return withRecord(chip, offset, FileLock::Mode::Shared,
                      [](int, const Record& r) { return r.level != 0 ? 1 : 0; });
}

int setName(unsigned chip, unsigned offset, std::string_view name)
{
    // The field has 64 bytes with its closing NUL, so 63 characters fit and 64 are refused.
    // copyText() would cut a longer name, and findLine() could then not find it by its full text.
    if (name.size() >= sizeof(Record::name)) {
        errno = EINVAL;
        return -1;
    }
    return withRecord(chip, offset, FileLock::Mode::Exclusive, [&](int fd, Record& r) {
        copyText(r.name, sizeof r.name, name);
        return writeRecord(fd, offset, r);
    });
}

} // namespace sim
} // namespace bmc::gpio

extern "C" {

bmc::gpio::Line* bmcgpio_sim_open_line(unsigned chip, unsigned offset)
{
    try {
        // This release() is the unique_ptr's: it hands the object to the caller, who must delete
        // it, and does not touch any request on the line.
        return bmc::gpio::openLine(chip, offset).release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

bmc::gpio::Line* bmcgpio_sim_find_line(const char* name, std::size_t length)
{
    try {
        // The length comes with the name, so it needs no closing NUL.
        return bmc::gpio::findLine({name, length}).release();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

int bmcgpio_sim_get_value(unsigned chip, unsigned offset, bool activeLow, const char* consumer)
{
    try {
        // `consumer` is turned into a std::string, so it must point to text ending in NUL and not
        // be null.
        return bmc::gpio::lineGetValue(bmc::gpio::openLine(chip, offset), activeLow, consumer);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int bmcgpio_sim_set_value(unsigned chip, unsigned offset, int value, bool activeLow,
                          const char* consumer, bmc::gpio::HoldCallback hold, void* data)
{
    try {
        // An exception from `hold` is caught inside lineSetValue(), so it does not pass through
        // this C interface.
        return bmc::gpio::lineSetValue(bmc::gpio::openLine(chip, offset), value, activeLow,
                                       consumer, hold, data);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
