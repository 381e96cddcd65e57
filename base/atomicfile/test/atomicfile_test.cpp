// replace(): the new content whole or the old one, never a part; nothing
// left behind on failure; a link at the path is replaced, not followed.
// replaceAt(): the same in a directory held open, the owner and mode given
// before the rename, and no temporary file anyone else can reach.

#include "atomicfile/atomicfile.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bmc::atomicfile::Attributes;
using bmc::atomicfile::replace;
using bmc::atomicfile::replaceAt;

namespace {

class AtomicFile : public ::testing::Test
{
protected:
    AtomicFile()
    {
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
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

    fs::path dir;
};

TEST_F(AtomicFile, NewContentReplacesTheOldWhole)
{
    const auto file = dir / "state.bin";
    ASSERT_EQ(replace(file, bytes(std::string("first\0one", 9)), 0600), 0);
    EXPECT_EQ(content(file), std::string("first\0one", 9));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(replace(file, bytes("second")), 0);
    EXPECT_EQ(content(file), "second");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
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
    EXPECT_LT(replace(dir / "taken", bytes("new")), 0);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));

    // A write that stops short: the file size limit cuts it at 4 bytes.
    const pid_t child = ::fork();
    if (child == 0) {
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
    std::ofstream(target) << "keep";
    fs::create_symlink(target, file);
    ASSERT_EQ(replace(file, bytes("new")), 0);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(content(file), "new");
    EXPECT_EQ(content(target), "keep");
}

class Dir
{
public:
    explicit Dir(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Dir()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Runs `body` in a child as the user nobody; true when it returned true.
bool asNobody(const std::function<bool()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) < 0 || ::setuid(65534) < 0) {
            ::_exit(2);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AtomicFile, ReplaceAtGivesTheOwnerAndModeAndLandsInTheDirectoryHeld)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    fs::create_directory(dir / "held");
    Dir held(dir / "held");
    ASSERT_GE(held.fd(), 0);
    // The directory moves after it was opened: the file follows it.
    fs::rename(dir / "held", dir / "moved");
    fs::create_directory(dir / "held");
    ASSERT_EQ(replaceAt(held.fd(), "doc.json", bytes("{}"), Attributes{0640, 65534, 65534}), 0);
    struct stat st
    {};
    ASSERT_EQ(::stat((dir / "moved" / "doc.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
    EXPECT_EQ(content(dir / "moved" / "doc.json"), "{}");
    EXPECT_TRUE(fs::is_empty(dir / "held"));
    EXPECT_EQ(replaceAt(held.fd(), "a/b", bytes("x"), {}), -EINVAL);
    EXPECT_EQ(replaceAt(held.fd(), "..", bytes("x"), {}), -EINVAL);

    // A writer that may not give the file away leaves the old one whole.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "moved", fs::perms::all);
    EXPECT_TRUE(asNobody([&] {
        return replaceAt(held.fd(), "doc.json", bytes("other"), Attributes{0600, 0, 0}) == -EPERM;
    }));
    EXPECT_EQ(content(dir / "moved" / "doc.json"), "{}");
    EXPECT_EQ(fs::directory_iterator(dir / "moved")->path().filename(), "doc.json");
}

TEST_F(AtomicFile, InAWorldWritableDirectoryNoOneElseReachesTheTemporaryFile)
{
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 01777);
    ::chmod(dir.c_str(), 0755);
    Dir shared(dir / "shared");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (dir / "shared").c_str(), IN_CREATE | IN_MOVED_TO), 0);

    ASSERT_EQ(replaceAt(shared.fd(), "doc.json", bytes("secret"), Attributes{0600}), 0);
    EXPECT_EQ(content(dir / "shared" / "doc.json"), "secret");
    EXPECT_EQ(fs::status(dir / "shared" / "doc.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // What appeared in the shared directory: a directory of our own, then
    // the file under its name; never a file anyone else could open.
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string what =
                (e->mask & IN_CREATE) != 0 ? ((e->mask & IN_ISDIR) != 0 ? "dir" : "file") : "moved";
            events.push_back(what + (what == "moved" ? std::string(" ") + e->name : ""));
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(events, (std::vector<std::string>{"dir", "moved doc.json"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "shared"), fs::directory_iterator()), 1)
        << "the private directory is gone";
}

} // namespace
