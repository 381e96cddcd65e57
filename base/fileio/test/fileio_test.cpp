// The read and write loops against real descriptors: pipes and sockets a
// signal interrupts, readers that get a file in pieces, its end, and the
// errors the kernel gives.

#include "fileio/fileio.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> signalsSeen{0};

extern "C" void countSignal(int)
{
    signalsSeen.fetch_add(1);
}

// A handler for SIGUSR1 without SA_RESTART, so that a blocked call it
// interrupts returns EINTR.
class InterruptingSignal
{
public:
    InterruptingSignal()
    {
        struct sigaction action
        {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &old_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction old_
    {};
};

pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The scheduler state of thread `tid` of this process ('R', 'S', ...).
char stateOf(pid_t tid)
{
    std::string stat;
    if (bmc::readFile("/proc/self/task/" + std::to_string(tid) + "/stat", stat) < 0) {
        return '?';
    }
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits until thread `tid` sleeps in the kernel (blocked on its descriptor).
void awaitBlocked(pid_t tid)
{
    while (stateOf(tid) != 'S') {
        std::this_thread::yield();
    }
}

// Interrupts `thread` (whose kernel id is `tid`) twice while it is blocked,
// each time waiting for the handler to have run and the thread to block
// again: its call is retried, not given up.
void interruptTwice(pthread_t thread, pid_t tid)
{
    for (int i = 1; i <= 2; ++i) {
        awaitBlocked(tid);
        const int before = signalsSeen.load();
        ::pthread_kill(thread, SIGUSR1);
        while (signalsSeen.load() == before) {
            std::this_thread::yield();
        }
    }
    awaitBlocked(tid);
}

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return text;
}

// Reads `fd` to its end on a thread of its own.
struct Drain
{
    explicit Drain(int fd)
        : thread([this, fd] {
              rc = bmc::readAll(fd, got);
              ::close(fd);
          })
    {}
    std::string got;
    int rc = 1;
    std::thread thread;
};

struct Pair
{
    int read;
    int write;
};

// A pipe that holds one page, so that a larger write blocks part-way.
Pair smallPipe()
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return {fds[0], fds[1]};
}

Pair socketPair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return {fds[0], fds[1]};
}

// A write larger than the channel holds, interrupted while it blocks, whose
// bytes all reach the reader in order once the reader starts.
TEST(FileIo, WritesSurviveSignalsAndShortWrites)
{
    struct Case
    {
        const char* name;
        std::function<Pair()> open;
        std::function<int(int, const std::string&)> write;
    };
    const std::vector<Case> cases = {
        {"write to a pipe", smallPipe,
         [](int fd, const std::string& s) { return bmc::writeAll(fd, s); }},
        {"send to a socket", socketPair,
         [](int fd, const std::string& s) {
             return bmc::sendAll(fd, s.data(), s.size(), MSG_NOSIGNAL);
         }},
    };
    InterruptingSignal handler;
    const std::string text = pattern(256 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pair pair = c.open();
        const pthread_t writer = ::pthread_self();
        const pid_t writerId = threadId();
        std::unique_ptr<Drain> drain;
        std::thread interrupter([&] {
            interruptTwice(writer, writerId);
            drain = std::make_unique<Drain>(pair.read);
        });
        EXPECT_EQ(c.write(pair.write, text), 0);
        ::close(pair.write);
        interrupter.join();
        drain->thread.join();
        EXPECT_EQ(drain->rc, 0);
        EXPECT_EQ(drain->got.size(), text.size());
        EXPECT_TRUE(drain->got == text);
    }
}

// A reader blocked on an empty pipe, interrupted, then given the text in
// pieces with pauses between them: it gathers every piece up to the end.
TEST(FileIo, ReadsGatherPiecesAcrossSignals)
{
    struct Case
    {
        const char* name;
        std::function<int(int, std::string&)> read;
    };
    const std::vector<Case> cases = {
        {"readAll", [](int fd, std::string& out) { return bmc::readAll(fd, out); }},
        {"readFull",
         [](int fd, std::string& out) {
             const std::size_t at = out.size();
             out.resize(at + 20000);
             const ssize_t n = bmc::readFull(fd, out.data() + at, 20000);
             out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
             return n < 0 ? static_cast<int>(n) : 0;
         }},
    };
    InterruptingSignal handler;
    const std::vector<std::string> pieces = {"first ", pattern(10000), "", "last"};
    std::string expected = "kept:";
    for (const auto& piece : pieces) {
        expected += piece;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pthread_t reader = ::pthread_self();
        const pid_t readerId = threadId();
        std::thread writer([&] {
            for (const auto& piece : pieces) {
                interruptTwice(reader, readerId);
                EXPECT_EQ(bmc::writeAll(fds[1], piece), 0);
            }
            interruptTwice(reader, readerId);
            ::close(fds[1]);
        });
        std::string got = "kept:";
        EXPECT_EQ(c.read(fds[0], got), 0);
        writer.join();
        ::close(fds[0]);
        EXPECT_TRUE(got == expected) << got.size();
    }
}

class FileIoFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/fileio_test.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override
    {
        for (const auto& f : made_) {
            ::unlink(f.c_str());
        }
        ::rmdir(dir_.c_str());
    }
    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        bmc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(bmc::writeAll(fd.get(), content), 0);
        EXPECT_EQ(fd.close(), 0);
        made_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

// Whole files, with and without a limit, and what cannot be read.
TEST_F(FileIoFile, ReadFile)
{
    const std::string big = pattern(100000);
    const std::string empty = file("empty", "");
    const std::string small = file("small", "abc");
    const std::string large = file("large", big);
    struct Case
    {
        const char* name;
        std::string path;
        std::size_t limit;
        int rc;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"an empty file", empty, bmc::noLimit, 0, ""},
        {"a small file", small, bmc::noLimit, 0, "abc"},
        {"a file larger than one read", large, bmc::noLimit, 0, big},
        {"exactly the limit", small, 3, 0, "abc"},
        {"empty at a limit of 0", empty, 0, 0, ""},
        {"one byte over the limit", small, 2, -EFBIG, "ab"},
        {"far over the limit", large, 5000, -EFBIG, big.substr(0, 5000)},
        {"a missing file", dir_ + "/none", bmc::noLimit, -ENOENT, ""},
        {"a directory", dir_, bmc::noLimit, -EISDIR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        EXPECT_EQ(bmc::readFile(c.path, out, c.limit), c.rc);
        EXPECT_TRUE(out == c.content) << out.size();
        EXPECT_EQ(bmc::readTextFile(c.path).has_value(), c.rc == 0 || c.rc == -EFBIG);
    }
    std::string out;
    EXPECT_EQ(bmc::readFile(small, out, bmc::noLimit, O_DIRECTORY), -ENOTDIR);
}

// Only a regular file is opened, a FIFO without waiting for a writer, a
// link only when asked to follow it.
TEST_F(FileIoFile, OpenRegular)
{
    const std::string small = file("small", "abc");
    const std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
    made_.push_back(link);
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    made_.push_back(fifo);
    struct Case
    {
        const char* name;
        std::string path;
        bool followLink;
        int rc; // 0: a descriptor of the file
    };
    const std::vector<Case> cases = {
        {"a regular file", small, false, 0},
        {"a link, not followed", link, false, -ELOOP},
        {"a link, followed", link, true, 0},
        {"a FIFO", fifo, false, -EINVAL},
        {"a FIFO, links followed", fifo, true, -EINVAL},
        {"a directory", dir_, false, -EISDIR},
        {"a device", "/dev/null", false, -EINVAL},
        {"a missing file", dir_ + "/none", false, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st
        {};
        bmc::Fd fd(bmc::openRegular(c.path, &st, c.followLink));
        if (c.rc != 0) {
            EXPECT_EQ(fd.release(), c.rc);
            continue;
        }
        ASSERT_TRUE(fd.valid()) << fd.get();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 3);
        std::string out;
        EXPECT_EQ(bmc::readAll(fd.get(), out), 0);
        EXPECT_EQ(out, "abc");
    }
    bmc::Fd fd(bmc::openRegular(small));
    EXPECT_TRUE(fd.valid());
}

// Reads and writes at an offset: exact, or an error; the file's end is one.
TEST_F(FileIoFile, PositionedReadAndWrite)
{
    const std::string path = file("data", "0123456789");
    bmc::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(bmc::writeAt(fd.get(), "ab", 2, 3), 0);
    EXPECT_EQ(bmc::writeAt(fd.get(), "xyz", 3, 12), 0); // past the end: a hole
    struct Case
    {
        const char* name;
        std::size_t size;
        off_t offset;
        int rc;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"the start", 4, 0, 0, "012a"},
        {"the middle", 3, 4, 0, "b56"},
        {"into the hole", 3, 10, 0, std::string(2, '\0') + "x"},
        {"to the end", 15, 0, 0, std::string("012ab56789") + std::string(2, '\0') + "xyz"},
        {"past the end", 16, 0, -EIO, ""},
        {"from the end", 1, 15, -EIO, ""},
        {"nothing", 0, 100, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer(c.size, '?');
        EXPECT_EQ(bmc::readAt(fd.get(), buffer.data(), c.size, c.offset), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(buffer == c.content);
        }
    }
    // The descriptor's own position is not moved; a read from it stops at
    // the end.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    std::string all(20, '?');
    EXPECT_EQ(bmc::readFull(fd.get(), all.data(), all.size()), 15);
    EXPECT_EQ(bmc::readFull(fd.get(), all.data(), all.size()), 0);
}

// The errors of each call come back as -errno.
TEST(FileIo, Errors)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    bmc::Fd readEnd(fds[0]);
    bmc::Fd writeEnd(fds[1]);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ::close(sockets[0]);
    bmc::Fd lonely(sockets[1]);
    bmc::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    char byte = 'x';
    std::string out;
    struct Case
    {
        const char* name;
        std::function<int()> call;
        int rc;
    };
    const std::vector<Case> cases = {
        {"write to a closed descriptor", [&] { return bmc::writeAll(-1, "x"); }, -EBADF},
        {"write to a read end", [&] { return bmc::writeAll(readEnd.get(), "x"); }, -EBADF},
        {"write to a full device", [&] { return bmc::writeAll(full.get(), "x"); }, -ENOSPC},
        {"send to a gone peer", [&] { return bmc::sendAll(lonely.get(), "x", 1, MSG_NOSIGNAL); },
         -EPIPE},
        {"read from a write end", [&] { return bmc::readAll(writeEnd.get(), out); }, -EBADF},
        {"read from a write end in pieces",
         [&] { return static_cast<int>(bmc::readFull(writeEnd.get(), &byte, 1)); }, -EBADF},
        {"read a pipe at an offset", [&] { return bmc::readAt(readEnd.get(), &byte, 1, 0); },
         -ESPIPE},
        {"write a pipe at an offset", [&] { return bmc::writeAt(writeEnd.get(), &byte, 1, 0); },
         -ESPIPE},
        {"nothing written is no error", [&] { return bmc::writeAll(-1, "", 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.rc);
    }
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

// Each descriptor is closed once, by whoever owns it last.
TEST(FileIo, OwnedDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        bmc::Fd a(fds[0]);
        bmc::Fd b(std::move(a));
        EXPECT_FALSE(a.valid()); // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(b.get(), fds[0]);
        bmc::Fd c(fds[1]);
        c = std::move(b); // closes the write end
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
    }
    EXPECT_FALSE(isOpen(fds[0]));

    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    bmc::Fd kept(fds[0]);
    const int released = kept.release();
    EXPECT_FALSE(kept.valid());
    kept.reset(fds[1]);
    EXPECT_TRUE(isOpen(released));
    EXPECT_EQ(kept.close(), 0);
    EXPECT_FALSE(kept.valid());
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_EQ(kept.close(), 0); // nothing held: nothing to close
    ::close(released);
}

// Integers least significant byte first, unsigned and signed.
TEST(FileIo, LittleEndian)
{
    uint8_t raw[8] = {};
    bmc::storeLe<uint32_t>(raw, 0x12345678u);
    EXPECT_EQ(raw[0], 0x78);
    EXPECT_EQ(raw[3], 0x12);
    EXPECT_EQ(bmc::loadLe<uint32_t>(raw), 0x12345678u);
    bmc::storeLe<uint64_t>(raw, 0x0102030405060708ull);
    EXPECT_EQ(raw[0], 0x08);
    EXPECT_EQ(raw[7], 0x01);
    EXPECT_EQ(bmc::loadLe<uint64_t>(raw), 0x0102030405060708ull);
    bmc::storeLe<int32_t>(raw, -2);
    EXPECT_EQ(raw[0], 0xfe);
    EXPECT_EQ(raw[3], 0xff);
    EXPECT_EQ(bmc::loadLe<int32_t>(raw), -2);
    EXPECT_EQ(bmc::loadLe<uint16_t>(raw), 0xfffeu);
    static_assert(bmc::loadLe<uint16_t>(std::array<uint8_t, 2>{0x34, 0x12}.data()) == 0x1234);
}

} // namespace
