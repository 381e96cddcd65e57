// replace(): the new content whole or the old one, never a part; nothing
// left behind on failure; a link at the path is replaced, not followed.

#include "atomicfile/atomicfile.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bmc::atomicfile::replace;

namespace {

// Gives each test an empty directory of its own, so that names() can compare the complete listing
// and a forgotten temporary file shows up.
class AtomicFile : public ::testing::Test
{
protected:
    AtomicFile()
    {
        // An array and not a literal, since mkdtemp() writes the final name into it.
        char tmpl[] = "/tmp/atomicfile-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~AtomicFile() override { fs::remove_all(dir); }

    static std::string content(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The names in the directory.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            out.push_back(e.path().filename());
        }
        // The order of a directory iteration is unspecified; sorting makes the lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

    fs::path dir;
};

TEST_F(AtomicFile, NewContentReplacesTheOldWhole)
{
    const auto file = dir / "state.bin";
    // The length 9 (5 + 1 + 3) is given because a string built from the bare literal would end at
    // the embedded NUL.
    ASSERT_EQ(replace(file, bytes(std::string("first\0one", 9)), 0600), 0);
    EXPECT_EQ(content(file), std::string("first\0one", 9));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The default mode 0644 applies although the file had 0600: permissions come from the
    // argument, not from the file replaced.
    ASSERT_EQ(replace(file, bytes("second")), 0);
    EXPECT_EQ(content(file), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Empty data is valid and leaves a file of zero bytes, not a missing one.
    ASSERT_EQ(replace(file, {}), 0);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"state.bin"});
}

TEST_F(AtomicFile, FailuresLeaveTheOldContentAndNoTemporaryFile)
{
    const auto file = dir / "state.bin";
    ASSERT_EQ(replace(file, bytes("old")), 0);

    // A directory that does not exist, and a directory at the path.
    EXPECT_EQ(replace(dir / "missing" / "state.bin", bytes("new")), -ENOENT);
    fs::create_directory(dir / "taken");
    // Here the temporary file is already complete when the rename is refused, so this covers the
    // removal after a failed rename.
    EXPECT_LT(replace(dir / "taken", bytes("new")), 0);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));

    // A write that stops short: the file size limit cuts it at 4 bytes.
    const pid_t child = ::fork();
    // The limit is set in a child process so that it does not bind the test program itself.
    if (child == 0) {
        // By default SIGXFSZ ends the process; ignored, it lets write() return EFBIG. Of the 19
        // bytes the first write stores 4, and the next one, at the limit, fails.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(replace(file, bytes("much longer content")) == -EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a short write is -EFBIG";

    EXPECT_EQ(content(file), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"state.bin", "taken"}));
}

TEST_F(AtomicFile, ALinkAtThePathIsReplacedNotFollowed)
{
    const auto target = dir / "elsewhere";
    const auto file = dir / "state.bin";
    // The unnamed stream is closed at the end of the statement, so "keep" is on file before the
    // link is used.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, file);
    ASSERT_EQ(replace(file, bytes("new")), 0);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(content(file), "new");
    EXPECT_EQ(content(target), "keep");
}

} // namespace
