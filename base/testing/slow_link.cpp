/*
 * Relays stream connections between a listening socket and the bus, delaying each chunk it reads.
 * One acceptor thread opens an upstream connection for each client and starts two pump threads,
 * one for each direction. All threads wait in readable(), which also watches the stop pipe. The
 * descriptors stay open until the destructor has joined every thread, so no pump can touch a
 * number that has been reused.
 */
#include "testing/slow_link.hpp"

#include "fileio/fileio.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bmc::testing {

namespace {

constexpr const char* unixPrefix = "unix:path=";

sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with the 108 bytes of sun_path on Linux, a path may have
    // at most 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

} // namespace

struct SlowLink::State
{
    std::string busPath;
    std::chrono::milliseconds delay;
    std::string dir;
    std::string address;
    int listener = -1;
    // The destructor writes one byte that nobody reads, so the pipe stays readable and that byte
    // stops every thread.
    int stopPipe[2] = {-1, -1};
    std::mutex mutex;
    // Both ends of each relayed connection. Two pumps share them, so neither pump closes them
    // itself.
    std::vector<int> fds;
    std::vector<std::thread> threads;
    std::thread acceptor;

    // Waits for `fd` to be readable; false once the link stops.
    bool readable(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        while (true) {
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // The stop wins over waiting data: bytes not yet read are dropped when the link ends.
            return r > 0 && (p[1].revents & POLLIN) == 0;
        }
    }

    void pump(int from, int to)
    {
        std::vector<char> buffer(65536);
        while (readable(from)) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of stream or an error ends this direction only. The shutdowns after the loop
            // pass the end on to the receiver without closing descriptors that the opposite pump
            // may still use.
            if (n <= 0) {
                break;
            }
            // The next chunk is not read until this one has been passed on, so delays add up. With
            // 50 ms, a call and its reply take at least 100 ms, and 200000 bytes one way need at
            // least four reads, thus 200 ms.
            std::this_thread::sleep_for(delay);
            if (bmc::sendAll(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        ::shutdown(to, SHUT_WR);
        ::shutdown(from, SHUT_RD);
    }

    void accept()
    {
        while (readable(listener)) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto addr = socketAddress(busPath);
            // When the bus cannot be reached, this client is dropped and the link goes on
            // accepting others.
            if (upstream < 0 ||
                ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                if (upstream >= 0) {
                    ::close(upstream);
                }
                continue;
            }
            std::lock_guard lock(mutex);
            fds.push_back(client);
            fds.push_back(upstream);
            threads.emplace_back([this, client, upstream] { pump(client, upstream); });
            threads.emplace_back([this, client, upstream] { pump(upstream, client); });
        }
    }
};

SlowLink::SlowLink(const std::string& busAddress, std::chrono::milliseconds delay)
    : state_(std::make_unique<State>())
{
    if (busAddress.rfind(unixPrefix, 0) != 0) {
        throw std::runtime_error("not a unix socket address: " + busAddress);
    }
    // All that follows the prefix is taken as the path: "unix:path=/tmp/a/socket" gives
    // "/tmp/a/socket".
    state_->busPath = busAddress.substr(std::strlen(unixPrefix));
    state_->delay = delay;
    std::string tmpl = "/tmp/bmc-link-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    ::chmod(tmpl.c_str(), 0755);
    state_->dir = tmpl;
    const std::string path = state_->dir + "/socket";
    state_->address = unixPrefix + path;

    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = socketAddress(path);
    if (state_->listener < 0 ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(state_->listener, 64) != 0 ||
        ::pipe2(state_->stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("slow link: ") + std::strerror(errno));
    }
    // The plain pointer stays valid because the destructor joins this thread before `state_` is
    // freed.
    state_->acceptor = std::thread([s = state_.get()] { s->accept(); });
}

SlowLink::~SlowLink()
{
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(state_->stopPipe[1], &stop, 1);
    // The acceptor goes first: after it has ended, `threads` and `fds` no longer grow and can be
    // walked without the mutex.
    state_->acceptor.join();
    for (auto& t : state_->threads) {
        t.join();
    }
    for (const int fd : state_->fds) {
        ::close(fd);
    }
    ::close(state_->listener);
    ::close(state_->stopPipe[0]);
    ::close(state_->stopPipe[1]);
    std::error_code ec;
    std::filesystem::remove_all(state_->dir, ec);
}

const std::string& SlowLink::address() const
{
    return state_->address;
}

} // namespace bmc::testing
