// The configuration lookup against a fake object mapper and configuration
// manager: what it fetches, its retries and counts, and its completion.

#include "threshold_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace bmc::threshold;
using namespace bmc::threshold::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The interface the lookups ask for. The other names in these tests are built around it: a dot and
// a suffix, as in .Thresholds0, still belongs to the request, while a shorter name or a suffix
// without a dot does not.
const std::string dimm = "xyz.openbmc_project.Configuration.DIMMSensors";
const std::string boardPath = "/xyz/openbmc_project/inventory/system/board/Board";
const std::string pathA = boardPath + "/A";
const std::string pathB = boardPath + "/B";
const std::string pathC = boardPath + "/C";

// An object with two interfaces, the requested one and one threshold below it. They are fetched
// separately, so a test can make one fail and still find the object in the tree through the other.
FakeInterfaces dimmObject(const std::string& name)
{
    return {{dimm, {{"Name", ConfigValue{name}}}},
            {dimm + ".Thresholds0",
             {{"Severity", ConfigValue{uint64_t{0}}},
              {"Direction", ConfigValue{std::string("greater than")}},
              {"Value", ConfigValue{80.0}}}}};
}

// Counts overlapping matches too, because the search resumes one character after each hit: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class LookupTest : public ::testing::Test
{
protected:
    // Stops the loop thread while every member still exists, so no handler runs against a fake
    // that is already destroyed.
    void TearDown() override { daemon.loop.stop(); }

    // Runs one lookup on the daemon's loop and waits for its tree.
    std::optional<SensorConfigTree> lookup(std::size_t retries,
                                           std::vector<std::string> interfaces = {dimm})
    {
        // A promise takes one value only. A lookup that delivered twice would get an exception
        // from set_value on the second call.
        std::promise<SensorConfigTree> delivered;
        auto result = delivered.get_future();
        daemon.loop.onLoop([&] {
            // This pointer goes when the lambda returns. From then on the lookup has to be held by
            // its own pending calls and timers until it delivers the tree.
            auto l = std::make_shared<GetSensorConfiguration>(
                daemon.conn,
                [&delivered](const SensorConfigTree& tree) { delivered.set_value(tree); });
            l->findConfigObjects(interfaces, retries);
            return 0;
        });
        // A bound against hanging, far above what a lookup needs: at this scale the longest one,
        // with five pauses of 50 ms, waits about 250 ms.
        if (result.wait_for(60s) != std::future_status::ready) {
            return std::nullopt;
        }
        return result.get();
    }

    bmc::testing::PrivateBus bus;
    // Declared before the fakes and the daemon, so the scale is set before they are constructed
    // and stays until they are gone. The mapper points to em, which therefore has to come before
    // it.
    ScopedEnv scale{"BMC_TIME_SCALE", "0.005"}; // 10 s -> 50 ms
    FakeEntityManager em;
    FakeObjectMapper mapper{&em};
    SensorDaemon daemon;
};

TEST_F(LookupTest, ReadsEveryMatchingInterfaceOfTheConfigurationManagersObjects)
{
    auto a = dimmObject("a");
    // Three additions that test the filter and the conversion: a prefix of the requested name, a
    // continuation without a dot, and a property whose type ConfigValue cannot hold.
    a["xyz.openbmc_project.Configuration.DIMM"] = {{"X", ConfigValue{1.0}}};
    a[dimm + "Extra"] = {{"X", ConfigValue{1.0}}};
    a[dimm]["Where"] = FakeObjectPath{"/some/path"};
    em.addObject(pathA, a);
    em.addObject(pathB, dimmObject("b"));
    daemon.loop.start();

    // Zero retries still means one attempt.
    auto tree = lookup(0);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->size(), 2u);
    const auto& objA = tree->at(pathA);
    std::vector<std::string> names;
    for (const auto& [name, props] : objA) {
        names.push_back(name);
    }
    // A name that is a prefix of the requested one, or continues it without
    // a dot, is not the configuration interface.
    EXPECT_THAT(names, ElementsAre(dimm, dimm + ".Thresholds0"));
    EXPECT_EQ(std::get<std::string>(objA.at(dimm).at("Name")), "a");
    EXPECT_EQ(std::get<double>(objA.at(dimm + ".Thresholds0").at("Value")), 80.0);
    EXPECT_EQ(objA.at(dimm).at("Where"), ConfigValue{std::vector<std::string>{}})
        << "a type outside ConfigValue is kept as an empty list";
    // The filter works on the names the mapper lists, before anything is fetched, so the interface
    // that does not match costs no call.
    EXPECT_EQ(em.getAllCalls(pathA, "xyz.openbmc_project.Configuration.DIMM"), 0);
}

TEST_F(LookupTest, OnlyTheConfigurationManagersObjectsAreTaken)
{
    em.addObject(pathA, dimmObject("a"));
    em.addObject(pathB, dimmObject("b"));
    em.addObject(pathC, dimmObject("c"));
    // Replaces the mapper's own answer. The fourth object, D, names the right service but lists no
    // interface, so it adds nothing to the tree either.
    mapper.setReply(SubTree{
        {pathA, {{"bmc.test.Other", {dimm}}, {configurationService, {dimm}}}},
        {pathB, {}},
        {pathC, {{"bmc.test.Other", {dimm}}}},
        {boardPath + "/D", {{configurationService, {}}}},
    });
    daemon.loop.start();
    auto tree = lookup(0);
    ASSERT_TRUE(tree);
    // A: read from the configuration manager although another service is
    // listed first; B, an object without a service, does not end the walk;
    // C is another service's only.
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(tree->count(pathA), 1u);
    // The fake does hold an object at this path, so a fetch would have been counted. Zero shows
    // that none was sent.
    EXPECT_EQ(em.getAllCalls(pathC, dimm), 0);
}

TEST_F(LookupTest, AFailingMapperIsRetriedAsOftenAsAskedAndGivesAnEmptyTree)
{
    em.addObject(pathA, dimmObject("a"));
    mapper.failAlways(true);
    daemon.loop.start();
    struct Case
    {
        std::size_t retries;
        int calls;
    };
    // Calls are the first attempt plus the retries, and the retries are capped at five: 0 gives 1
    // call, 2 gives 3, and 9 gives 6 rather than 10.
    for (const Case c : {Case{0, 1}, Case{2, 3}, Case{9, 6}}) {
        // The mapper's counter runs on across the cases, so each case compares with its own
        // starting value.
        const int before = mapper.calls();
        std::string log;
        const auto start = Clock::now();
        std::optional<SensorConfigTree> tree;
        {
            CapturedOutput err(2);
            tree = lookup(c.retries);
            log = err.text();
        }
        const auto took = Clock::now() - start;
        ASSERT_TRUE(tree) << c.retries;
        EXPECT_TRUE(tree->empty());
        EXPECT_EQ(mapper.calls() - before, c.calls) << c.retries;
        EXPECT_EQ(occurrences(log, "Error calling mapper\n"), static_cast<std::size_t>(c.calls));
        // There is one pause fewer than there are calls. Six calls have five pauses, at least 250
        // ms at this scale, and a single call has none.
        EXPECT_GE(took, bmc::scaled(10s) * (c.calls - 1)) << "10 s between attempts";
    }
}

TEST_F(LookupTest, AFetchFailingEveryTimeIsTriedSixTimes)
{
    em.addObject(pathA, dimmObject("a"));
    em.addObject(pathB, dimmObject("b"));
    // More failures than the lookup will ever ask for, so it is the lookup's own limit that ends
    // the attempts.
    em.failGetAll(pathA, dimm, 100);
    daemon.loop.start();
    CapturedOutput err(2);
    auto tree = lookup(0);
    const std::string log = err.text();
    ASSERT_TRUE(tree);
    EXPECT_EQ(em.getAllCalls(pathA, dimm), 6);
    for (int left : {4, 3, 2, 1}) {
        EXPECT_EQ(occurrences(log, "Error getting " + pathA + ": retries left" +
                                       std::to_string(left) + "\n"),
                  1u);
    }
    // Six failed attempts write six lines: 4, 3, 2, 1 and 0, then 0 again for the last one.
    EXPECT_EQ(occurrences(log, "Error getting " + pathA + ": retries left0\n"), 2u);
    ASSERT_EQ(tree->count(pathA), 1u) << "its threshold interface was read";
    EXPECT_EQ(tree->at(pathA).count(dimm), 0u);
    EXPECT_EQ(tree->count(pathB), 1u);
}

TEST_F(LookupTest, AFetchThatSucceedsOnItsThirdAttemptIsInTheTree)
{
    em.addObject(pathA, dimmObject("a"));
    em.failGetAll(pathA, dimm, 2);
    daemon.loop.start();
    auto tree = lookup(0);
    ASSERT_TRUE(tree);
    // Two failures and one success. The attempts stop at the first good reply, and the retries of
    // a fetch do not depend on the count of 0 passed for the mapper.
    EXPECT_EQ(em.getAllCalls(pathA, dimm), 3);
    ASSERT_EQ(tree->count(pathA), 1u);
    EXPECT_EQ(tree->at(pathA).count(dimm), 1u);
}

TEST_F(LookupTest, ACallbackThatThrowsIsReportedAndGoesNoFurther)
{
    em.addObject(pathA, dimmObject("a"));
    daemon.loop.start();
    CapturedOutput err(2);
    // Atomic because the loop thread sets it while the test thread polls it.
    std::atomic<bool> called{false};
    daemon.loop.onLoop([&] {
        auto l =
            std::make_shared<GetSensorConfiguration>(daemon.conn, [&](const SensorConfigTree&) {
                called = true;
                throw std::runtime_error("bad");
            });
        l->findConfigObjects({dimm}, 0);
        return 0;
    });
    ASSERT_TRUE(waitFor([&] { return called.load(); }));
    // Waited for, since the report is written only after the callback has thrown, which can be
    // later than the moment called turns true.
    EXPECT_TRUE(err.waitFor("Error handling the sensor configuration: bad\n"));
    // The exception is caught inside the lookup and does not get out into the loop.
    EXPECT_EQ(daemon.loop.escaped(), "");
}

TEST_F(LookupTest, AnAbandonedLookupNeverCallsBack)
{
    em.addObject(pathA, dimmObject("a"));
    mapper.failAlways(true);
    daemon.loop.start();
    std::atomic<bool> called{false};
    // Watches the lookup without keeping it alive, so that expiry shows when its last owner has
    // let go.
    std::weak_ptr<GetSensorConfiguration> weak;
    daemon.loop.onLoop([&] {
        auto l = std::make_shared<GetSensorConfiguration>(
            daemon.conn, [&](const SensorConfigTree&) { called = true; });
        l->findConfigObjects({dimm}, 5);
        weak = l;
        return 0;
    });
    // By now at least one attempt has gone out and up to five retries remain, so the lookup is
    // abandoned in the middle of its work.
    ASSERT_TRUE(waitFor([&] { return mapper.calls() >= 1; }));
    // Abandoned on the loop thread, where the lookup's handlers run, so the call cannot overlap
    // with one of them.
    daemon.loop.onLoop([&] {
        if (auto l = weak.lock()) {
            l->abandon();
        }
        return 0;
    });
    EXPECT_TRUE(waitFor([&] { return weak.expired(); })) << "nothing holds it any more";
    EXPECT_FALSE(called);
}

} // namespace
