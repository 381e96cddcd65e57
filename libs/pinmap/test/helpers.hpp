#pragma once

// Test support: a board root of the test's own, and child processes for
// what lives once per process (the pin map, detached event threads).

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bmc::pinmap::test {

// The whole content of a file descriptor, read without moving its offset.
inline std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// A temporary directory used as $BMC_SYSROOT by the children of a test.
class TempRoot
{
public:
    TempRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pinmap-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
    }
    ~TempRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }

    // Writes `content` to the absolute board path `path` under the root.
    void write(const std::string& path, const std::string& content) const
    {
        const std::filesystem::path full = dir_ + path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream{full} << content;
    }

    void writePinMap(const std::string& json) const
    {
        write("/usr/share/libpinmap/configurations/pin-mapping.json", json);
    }

    void removePinMap() const
    {
        std::filesystem::remove(dir_ + "/usr/share/libpinmap/configurations/pin-mapping.json");
    }

private:
    std::string dir_;
};

// Sets one byte of a state file of the simulated board (platform/README.md),
// creating the file at its full size when missing.
inline void pokeState(const TempRoot& root, const std::string& file, std::size_t size,
                      std::size_t offset, uint8_t value)
{
    const std::filesystem::path path = root.dir() + "/run/bmcsim/" + file;
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ::flock(fd, LOCK_EX);
    struct stat st
    {};
    ::fstat(fd, &st);
    if (static_cast<std::size_t>(st.st_size) < size) {
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    }
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
}

// A raw CPLD register, as the CPLD itself would set it (latches included).
inline void setCpldRegister(const TempRoot& root, int address, uint8_t value)
{
    pokeState(root, "cpld/registers", 256, static_cast<std::size_t>(address), value);
}

// Makes every access of CPLD pin or group `number` fail (or work again).
inline void failCpldNumber(const TempRoot& root, int number, bool fail = true)
{
    pokeState(root, "cpld/fail", 2048, static_cast<std::size_t>(number), fail ? 1 : 0);
}

inline void failCpldRegister(const TempRoot& root, int address, bool fail = true)
{
    pokeState(root, "cpld/fail-registers", 256, static_cast<std::size_t>(address), fail ? 1 : 0);
}

// Inside a child of inChild: what it has written on standard output so far.
inline std::string ownOutput()
{
    std::fflush(stdout);
    return slurp(STDOUT_FILENO);
}

struct ChildResult
{
    int status = -1; // exit status, or -1 when the child did not exit
    std::string out; // what it wrote on standard output
    std::string err; // and on standard error
};

// Runs `body` in a forked child with $BMC_SYSROOT set to `root` (when not
// empty) and its standard output and error captured. Failed expectations
// inside the body make the child exit with 1; its output then shows why.
inline ChildResult inChild(const std::string& root, const std::function<void()>& body)
{
    char outName[] = "/tmp/pinmap-out-XXXXXX";
    char errName[] = "/tmp/pinmap-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    ::unlink(outName);
    ::unlink(errName);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        if (!root.empty()) {
            ::setenv("BMC_SYSROOT", root.c_str(), 1);
        }
        int code = 0;
        try {
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
            code = 2;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ChildResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = slurp(outFd);
    result.err = slurp(errFd);
    ::close(outFd);
    ::close(errFd);
    return result;
}

} // namespace bmc::pinmap::test

// Child output goes into the failure message, so a failed expectation inside
// the child is shown by the parent.
#define EXPECT_CHILD_OK(result)                                                                    \
    EXPECT_EQ((result).status, 0) << "stdout:\n" << (result).out << "stderr:\n" << (result).err
