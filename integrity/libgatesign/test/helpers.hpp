#pragma once

// A board of its own for each test of the CPLD routines: the sample board's
// pin map, the time scale turned down, the syslog socket of the board
// captured, state files poked as the simulator does.

#include "platformtest/board.hpp"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace bmc::gatesign::test {

// Runs a program with its arguments; its exit status, -1 when it did not
// exit normally.
inline int run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return bmc::platformtest::waitChild(pid);
}

// The messages the board's programs send to its /dev/log. The socket is
// drained all the time by a thread of its own: a datagram socket holds only
// a few messages, and a sender finding it full waits.
class LogCapture
{
public:
    explicit LogCapture(const std::string& socketPath)
    {
        std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot listen on " << socketPath;
            return;
        }
        drainer_ = std::thread([this] {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
                std::lock_guard lock(mutex_);
                drain();
            }
        });
    }
    ~LogCapture()
    {
        if (drainer_.joinable()) {
            const char byte = 0;
            (void)!::write(stop_[1], &byte, 1);
            drainer_.join();
        }
        for (int fd : {fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The datagrams that arrived since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        drain();
        return std::exchange(received_, {});
    }

    // How many of the datagrams since the last call contain `text`.
    int count(const std::string& text)
    {
        int n = 0;
        for (const auto& m : take()) {
            n += m.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    // Everything waiting on the socket; the caller holds the mutex.
    void drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n < 0) {
                break;
            }
            received_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread drainer_;
};

// A board with the sample pin map, its log captured, pauses 1000 times
// shorter.
class Board
{
public:
    Board() : log_(board_.at("/dev/log"))
    {
        board_.write("/usr/share/libpinmap/configurations/pin-mapping.json",
                     readFile(SAMPLE_PIN_MAP));
        ::setenv("BMC_TIME_SCALE", "0.001", 1);
    }
    ~Board() { ::unsetenv("BMC_TIME_SCALE"); }

    const bmc::platformtest::TempBoard& files() const { return board_; }
    std::string at(const std::string& path) const { return board_.at(path); }
    std::string read(const std::string& path) const { return board_.read(path); }
    void write(const std::string& path, const std::string& content) const
    {
        board_.write(path, content);
    }
    bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
    LogCapture& log() { return log_; }

    // Bytes at `offset` of a state file of the simulated board (made when
    // missing, zero-filled to at least `size` bytes).
    void poke(const std::string& file, std::size_t size, off_t offset,
              const std::vector<uint8_t>& bytes) const
    {
        const auto p = std::filesystem::path(at("/run/bmcsim/" + file));
        std::filesystem::create_directories(p.parent_path());
        if (!std::filesystem::exists(p)) {
            std::ofstream(p, std::ios::binary).flush();
        }
        if (std::filesystem::file_size(p) < size) {
            std::filesystem::resize_file(p, size);
        }
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }

    static std::string readFile(const std::string& path)
    {
        return bmc::readTextFile(path).value_or(std::string());
    }

private:
    bmc::platformtest::TempBoard board_;
    LogCapture log_;
};

} // namespace bmc::gatesign::test
