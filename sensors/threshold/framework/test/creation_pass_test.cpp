// The creation pass's walks: which interfaces reach the daemon, what is
// printed on the way, what a refused configuration skips, and where a pass
// or an object's sub-interfaces end.

#include "testing/capture.hpp"
#include "threshold/creation_pass.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bmc::threshold;
using bmc::testing::CapturedOutput;
using Skip = CreationWalk::Skip;

const std::string cfg = "xyz.openbmc_project.Configuration.Probe";

// Three objects: /a with its thresholds and another interface, /b whose
// configuration is refused and which has one more interface after it, /c.
SensorConfigTree tree()
{
    SensorConfigTree t;
    t["/a"][cfg] = {};
    t["/a"][cfg + ".Thresholds0"] = {};
    t["/b"][cfg] = {};
    t["/b"]["zz.Other"] = {};
    t["/c"][cfg] = {};
    return t;
}

TEST(WalkConfiguration, PrintsSkipsAndEndsAsTheWalkSays)
{
    struct Case
    {
        const char* name;
        bool verbose;
        Skip skip;
        std::string endAt; // the object whose create ends the pass
        std::vector<std::string> created;
        std::string out;
        std::string err;
    };
    const std::string thresholds = cfg + ".Thresholds0\n";
    const std::vector<Case> cases{
        {"object_skip",
         true,
         Skip::object,
         "",
         {"/a", "/b", "/c"},
         "Path: /a\nInterface: " + cfg + "\n" + thresholds + "Path: /b\nInterface: " + cfg +
             "\nPath: /c\nInterface: " + cfg + "\n",
         "Skipped configuration /b: refused\n"},
        {"interface_skip",
         true,
         Skip::interface,
         "",
         {"/a", "/b", "/c"},
         "Path: /a\nInterface: " + cfg + "\n" + thresholds + "Path: /b\nInterface: " + cfg +
             "\nzz.Other\nPath: /c\nInterface: " + cfg + "\n",
         "Skipped configuration /b " + cfg + ": refused\n"},
        {"quiet",
         false,
         Skip::object,
         "",
         {"/a", "/b", "/c"},
         thresholds,
         "Skipped configuration /b: refused\n"},
        {"ended_by_the_first", false, Skip::object, "/a", {"/a"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> created;
        std::string out;
        std::string err;
        {
            CapturedOutput errCapture(2);
            CapturedOutput outCapture(1);
            walkConfiguration(tree(), {{cfg}, c.verbose, c.skip},
                              [&](const std::string& path, const std::string& interface,
                                  const SensorConfigInterfaces& interfaces) {
                                  EXPECT_EQ(interface, cfg);
                                  EXPECT_TRUE(interfaces.contains(cfg));
                                  created.push_back(path);
                                  if (path == "/b") {
                                      throw std::invalid_argument("refused");
                                  }
                                  return path != c.endAt;
                              });
            std::cout << std::flush;
            out = outCapture.text();
            err = errCapture.text();
        }
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST(WalkConfiguration, OtherErrorsAreLeftToTheCaller)
{
    CapturedOutput out(1);
    EXPECT_THROW(walkConfiguration(tree(), {{cfg}, false, Skip::interface},
                                   [](const std::string&, const std::string&,
                                      const SensorConfigInterfaces&) -> bool {
                                       throw std::runtime_error("bus gone");
                                   }),
                 std::runtime_error);
}

TEST(ForEachSubInterface, EndsAtTheFirstUnreadableAndSkipsTheRefused)
{
    // The replies of sub-interfaces 0 to 4: a record, one refused, a
    // record, none (the end), a record never reached.
    const std::vector<std::optional<std::string>> replies{"r0", "bad", "r2", std::nullopt, "r4"};
    struct Case
    {
        const char* name;
        unsigned count;
        std::string endAt;
        bool result;
        std::vector<unsigned> read;
        std::vector<std::string> used;
    };
    const std::vector<Case> cases{
        {"to_the_missing_one", 5, "", true, {0, 1, 2, 3}, {"r0", "r2"}},
        {"to_the_count", 2, "", true, {0, 1}, {"r0"}},
        {"ended_by_the_first", 5, "r0", false, {0}, {"r0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> read;
        std::vector<std::string> used;
        CapturedOutput err(2);
        const bool result = forEachSubInterface(
            "/obj", c.count,
            [&](unsigned index) -> std::optional<bmc::dbus::PropertyMap> {
                read.push_back(index);
                if (!replies[index]) {
                    return std::nullopt;
                }
                return bmc::dbus::PropertyMap{{"Name", sdbus::Variant(*replies[index])}};
            },
            [](const bmc::dbus::PropertyMap& reply,
               std::string& why) -> std::optional<std::string> {
                auto name = reply.at("Name").get<std::string>();
                if (name == "bad") {
                    why = "Name is bad";
                    return std::nullopt;
                }
                return name;
            },
            [](unsigned index) { return "sub" + std::to_string(index); },
            [&](const std::string& record) {
                used.push_back(record);
                return record != c.endAt;
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(err.text(),
                  c.count > 1 && c.endAt.empty() ? "/obj sub1 skipped: Name is bad\n" : "");
    }
}

} // namespace
