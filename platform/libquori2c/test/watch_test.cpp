// The kept stats of the simulated buses: every change that can alter what
// stat(2) says shows at the next look after the news are read, and a
// result stays kept while nothing reported concerns it.

#include "platformtest/board.hpp"
#include "watch.hpp"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using bmc::platformtest::TempBoard;
using bmc::quori2c::StatWatch;

struct Look
{
    int result = 0;
    struct stat st
    {};
    off_t size() const { return result == 0 ? st.st_size : -1; }
};

Look look(StatWatch& w, const std::string& path)
{
    w.readNews();
    Look l;
    l.result = w.stat(path, l.st);
    return l;
}

Look plainLook(const std::string& path)
{
    Look l;
    l.result = ::stat(path.c_str(), &l.st) == 0 ? 0 : -errno;
    return l;
}

// The same answer as stat(2) gives now.
void expectCurrent(const Look& got, const std::string& path)
{
    const Look now = plainLook(path);
    ASSERT_EQ(got.result, now.result);
    if (now.result == 0) {
        EXPECT_EQ(got.st.st_ino, now.st.st_ino);
        EXPECT_EQ(got.st.st_mode, now.st.st_mode);
        EXPECT_EQ(got.st.st_size, now.st.st_size);
        EXPECT_EQ(got.st.st_mtim.tv_sec, now.st.st_mtim.tv_sec);
        EXPECT_EQ(got.st.st_mtim.tv_nsec, now.st.st_mtim.tv_nsec);
        EXPECT_EQ(got.st.st_ctim.tv_nsec, now.st.st_ctim.tv_nsec);
    }
}

class Watched : public ::testing::Test
{
public:
    std::string at(const std::string& p) const { return board.at(p); }
    void put(const std::string& p, const std::string& text) const { board.write(p, text); }

protected:
    void SetUp() override
    {
        if (!watch.watching()) {
            GTEST_SKIP() << "no inotify instance to be had here";
        }
        fs::create_directories(board.at("/bus"));
    }

    TempBoard board;
    StatWatch watch;
};

struct Change
{
    const char* what;
    const char* path; // looked at before and after
    std::function<void(const Watched&)> before;
    std::function<void(const Watched&)> change;
    int after; // stat's result after the change
};

// Every kind of change the bus files see, each shown at the next look.
class Changes : public Watched
{
public:
    static const std::vector<Change>& table()
    {
        static const std::vector<Change> changes = {
            {"a file created where none was", "/bus/0xc0.json", nullptr,
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); }, 0},
            {"a file removed", "/bus/0xc0.json",
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); },
             [](const Watched& t) { fs::remove(t.at("/bus/0xc0.json")); }, -ENOENT},
            {"a file replaced by rename", "/bus/0xc0.json",
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); },
             [](const Watched& t) {
                 t.put("/bus/0xc0.json.new", "123");
                 fs::rename(t.at("/bus/0xc0.json.new"), t.at("/bus/0xc0.json"));
             },
             0},
            {"a file written in place and closed", "/bus/0xc0.json",
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); },
             [](const Watched& t) { t.put("/bus/0xc0.json", "1234567"); }, 0},
            {"a file's mode changed", "/bus/0xc0.json",
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); },
             [](const Watched& t) {
                 fs::permissions(t.at("/bus/0xc0.json"), fs::perms::owner_read);
             },
             0},
            {"an entry added to a directory", "/bus", nullptr,
             [](const Watched& t) { t.put("/bus/0xc2.json", "1"); }, 0},
            {"a directory that did not exist made, with its parents", "/a/b/c/0xc0.json", nullptr,
             [](const Watched& t) {
                 fs::create_directories(t.at("/a/b/c"));
                 t.put("/a/b/c/0xc0.json", "12");
             },
             0},
            {"a directory removed and made again", "/bus/0xc0.json",
             [](const Watched& t) { t.put("/bus/0xc0.json", "12345"); },
             [](const Watched& t) {
                 fs::remove_all(t.at("/bus"));
                 fs::create_directories(t.at("/bus"));
                 t.put("/bus/0xc0.json", "1");
             },
             0},
            {"a directory above moved away and another put in its place", "/top/bus/0xc0.json",
             [](const Watched& t) {
                 fs::create_directories(t.at("/top/bus"));
                 t.put("/top/bus/0xc0.json", "12345");
             },
             [](const Watched& t) {
                 fs::rename(t.at("/top"), t.at("/old"));
                 fs::create_directories(t.at("/top/bus"));
                 t.put("/top/bus/0xc0.json", "12");
             },
             0},
        };
        return changes;
    }
};

TEST_F(Changes, EachShowsAtTheNextLook)
{
    for (const auto& c : table()) {
        SCOPED_TRACE(c.what);
        fs::create_directories(at("/bus"));
        if (c.before) {
            c.before(*this);
        }
        expectCurrent(look(watch, at(c.path)), at(c.path));
        expectCurrent(look(watch, at(c.path)), at(c.path)); // from what is kept
        c.change(*this);
        const Look got = look(watch, at(c.path));
        EXPECT_EQ(got.result, c.after);
        expectCurrent(got, at(c.path));
        // Each case starts from a bus directory of its own.
        fs::remove_all(at("/bus"));
        fs::remove_all(at("/a"));
        fs::remove_all(at("/top"));
        fs::remove_all(at("/old"));
    }
}

TEST_F(Watched, AResultStaysKeptWhileNothingReportedConcernsIt)
{
    put("/bus/0xc0.json", "12345");
    EXPECT_EQ(look(watch, at("/bus/0xc0.json")).size(), 5);
    // A write whose writer has not closed the file is not news yet: the
    // kept result stands (a plain stat would see 8 bytes).
    const int fd = ::open(at("/bus/0xc0.json").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "678", 3), 3);
    EXPECT_EQ(look(watch, at("/bus/0xc0.json")).size(), 5);
    // Another file of the directory changing is not news for this one, nor
    // is a device's state file written and closed by another process.
    put("/bus/0xc2.json", "1");
    put("/bus/0xc0.state", "12345678");
    EXPECT_EQ(look(watch, at("/bus/0xc0.json")).size(), 5);
    ::close(fd); // now it is
    EXPECT_EQ(look(watch, at("/bus/0xc0.json")).size(), 8);
}

TEST_F(Watched, ASymbolicLinkIsLookedAtEachTime)
{
    put("/bus/target", "12345");
    fs::create_symlink(at("/bus/target"), at("/bus/link"));
    EXPECT_EQ(look(watch, at("/bus/link")).size(), 5);
    // Written in place without a close: nothing reported, yet the link is
    // followed again.
    const int fd = ::open(at("/bus/target").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "6", 1), 1);
    EXPECT_EQ(look(watch, at("/bus/link")).size(), 6);
    ::close(fd);
}

} // namespace
