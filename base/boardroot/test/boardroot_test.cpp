/*
 * Runs path placing, the simulated flag and time scaling over tables of environment values. Each
 * row sets its variable through an Env that lives for one pass of the loop, so no row sees
 * another's value. This works within one process because the code under test reads the environment
 * at each call.
 */
#include "boardroot/boardroot.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Sets a variable, or unsets it for nullopt, and puts back on destruction what it found, including
// its absence. Only the pointer to the name is kept, so the name must outlive the object; the
// tests pass literals.
class Env
{
public:
    Env(const char* name, std::optional<const char*> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            // Copied, since the setenv below may invalidate what getenv returned.
            old_ = old;
        }
        if (value) {
            setenv(name, *value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Env()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct RootCase
{
    std::optional<const char*> root;
    const char* path;
    const char* expected;
};

TEST(Rooted, PlacesAbsolutePathsUnderTheRoot)
{
    const RootCase cases[] = {
        {std::nullopt, "/usr/share/x.json", "/usr/share/x.json"},
        {"", "/usr/share/x.json", "/usr/share/x.json"},
        {"/tmp/board", "/usr/share/x.json", "/tmp/board/usr/share/x.json"},
        {"/tmp/board/", "/usr/share/x.json", "/tmp/board/usr/share/x.json"},
        {"/tmp/board", "relative/file", "relative/file"},
        {"/tmp/board", "", ""},
        {"/tmp/board", "/", "/tmp/board/"},
    };
    for (const auto& c : cases) {
        Env env("BMC_SYSROOT", c.root);
        EXPECT_EQ(bmc::rooted(c.path), c.expected) << c.path;
    }
}

TEST(Simulated, ExactlyWhenThePathRootIsNotEmpty)
{
    // Slashes alone strip down to an empty root, so "/" and "///" count as unset; "board" counts
    // as a root though it is relative.
    const std::optional<const char*> roots[] = {std::nullopt,  "",     "/", "///", "/tmp/board",
                                                "/tmp/board/", "board"};
    for (const auto& root : roots) {
        Env env("BMC_SYSROOT", root);
        EXPECT_EQ(bmc::simulated(), !bmc::sysroot().empty()) << root.value_or("(unset)");
    }
    Env env("BMC_SYSROOT", "/tmp/board");
    EXPECT_TRUE(bmc::simulated());
}

struct ScaleCase
{
    std::optional<const char*> scale;
    std::chrono::nanoseconds in;
    std::chrono::nanoseconds out;
};

TEST(Scaled, MultipliesByAValidScaleOnly)
{
    using namespace std::chrono;
    // Zero, negative and malformed scales leave the duration alone, whereas "1e300" is a valid
    // factor whose product saturates.
    const ScaleCase cases[] = {
        {std::nullopt, seconds(1), seconds(1)},
        {"1", milliseconds(500), milliseconds(500)},
        {"0.01", seconds(1), milliseconds(10)},
        {"0.001", milliseconds(500), microseconds(500)},
        {"2", seconds(5), seconds(10)},
        {"0", seconds(1), seconds(1)},
        {"-1", seconds(1), seconds(1)},
        {"fast", seconds(1), seconds(1)},
        {"0.5x", seconds(1), seconds(1)},
        {"nan", seconds(1), seconds(1)},
        {"1e300", seconds(1), nanoseconds::max()},
    };
    for (const auto& c : cases) {
        Env env("BMC_TIME_SCALE", c.scale);
        EXPECT_EQ(bmc::scaled(c.in), c.out) << (c.scale ? *c.scale : "unset");
    }
}

} // namespace
