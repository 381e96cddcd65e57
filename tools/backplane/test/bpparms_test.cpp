/*
 * Checks how BpParms loads the backplane parameter file and answers lookups from it. Each test
 * writes JSON to a temporary board, builds a BpParms for one planar while standard error is
 * captured, then looks at the object, the log text or both. Connector records are read only for
 * the planar given to the constructor, while threshold records of other planars are kept as well.
 * A refused file shows as a thrown integer, while a syntax error gives an object with nothing in
 * it.
 */
#include "bplog.hpp"
#include "bpparms.hpp"
#include "platformtest/board.hpp"
#include "support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using bmc::bptest::Env;
using bmc::bptest::texts;
using bmc::platformtest::TempBoard;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static_assert(sizeof(BpI2cCfgT) == 7);
static_assert(sizeof(BpNvmeThreshT) == 7);

class ParmsFile : public ::testing::Test
{
protected:
    // The level is set by the member initialiser, so it is in the environment before the body
    // creates the log. The tests read DEBUG lines and need that level.
    ParmsFile() : level_("LOG_LEVEL", "DEBUG") { QuorBpLogCreate(nullptr, 0); }

    void file(const std::string& json) { board_.write(bpParmsFile, json); }

    // Builds a BpParms for `planar`: the object, or nullopt when the
    // integer -1 was thrown; the log in `log`.
    std::optional<BpParms*> build(uint8_t planar)
    {
        // gtest allows one capture of standard error at a time, so the success path and the catch
        // each end it before returning.
        CaptureStderr();
        try {
            // When the constructor throws, the assignment does not happen and parms_ keeps the
            // object of an earlier build. When it succeeds, that earlier object is destroyed and
            // pointers to it dangle.
            parms_ = std::make_unique<BpParms>(planar);
        } catch (int rc) {
            log = GetCapturedStderr();
            EXPECT_EQ(rc, -1);
            return std::nullopt;
        }
        log = GetCapturedStderr();
        return parms_.get();
    }

    std::string log;

private:
    TempBoard board_;
    Env level_;
    std::unique_ptr<BpParms> parms_;
};

// One planar's entry as JSON; pouts is pasted in as it stands and may be empty. For example, 44
// with an empty text gives {"planarId": 44, "bpi2cCfg": []}.
std::string connectors(int planar, const std::string& pouts)
{
    return R"({"planarId": )" + std::to_string(planar) + R"(, "bpi2cCfg": [)" + pouts + "]}";
}

// A file of that one entry.
std::string one(int planar, const std::string& pouts)
{
    return "[" + connectors(planar, pouts) + "]";
}

TEST_F(ParmsFile, ConnectorsAreFoundByPlanarAndPout)
{
    file("[" +
         connectors(44,
                    R"({"pout": 0, "bus": 3, "speed": 100}, {"pout": 2, "bus": 12, "speed": 1})") +
         ", " + connectors(300, R"({"pout": 1, "bus": 9, "speed": 9})") + ", " +
         connectors(44, R"({"pout": 2, "bus": 99, "speed": 9})") + "]");
    auto parms = build(44);
    ASSERT_TRUE(parms);
    BpParms& p = **parms;
    // Ids are compared as 16-bit values: 300 is not 44.
    const auto debug = texts(log, "DEBUG");
    // 300 and 44 share their low byte (300 - 256 = 44), so a comparison cut to 8 bits would take
    // this entry for the planar's own and not log this line.
    EXPECT_EQ(
        std::count(debug.begin(), debug.end(), "planarIdnum: 300 is not equal to planar_id:44"), 1);

    const BpI2cCfgT* zero = p.i2c_get_info(44, 0);
    ASSERT_NE(zero, nullptr) << "pout 0 is a connector like any other";
    EXPECT_EQ(zero->bus, 3);
    const BpI2cCfgT* two = p.i2c_get_info(44, 2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->bus, 12) << "the first of two entries of the planar";
    EXPECT_EQ(two->speed, 1);
    EXPECT_EQ(two->sepAddr, 0x63);
    EXPECT_EQ(two->nvmeAddr, 0x6A);
    EXPECT_EQ(two->init, 1);
    EXPECT_EQ(two->offsetSize, 2);
    EXPECT_EQ(p.i2c_platform_id_match(44), 1);
    EXPECT_EQ(p.i2c_platform_id_match(300), 0) << "only the planar asked for is read";

    CaptureStderr();
    EXPECT_EQ(p.i2c_get_info(44, 7), nullptr);
    EXPECT_EQ(p.i2c_get_info(45, 2), nullptr);
    const std::string out = GetCapturedStderr();
    EXPECT_EQ(texts(out, "ERROR"),
              (std::vector<std::string>{"no i2c config found for specified platformID 44 pout 7",
                                        "no i2c config found for specified platformID 45 pout 2"}));
    // Planar 44 has records, so the missing pout 7 ends the search there; planar 45 has none and
    // goes on to the default, which adds the third line.
    EXPECT_EQ(texts(out, "DEBUG"),
              (std::vector<std::string>{"check platform config", "check platform config",
                                        "platform ID cfg not found, check default"}));
    EXPECT_EQ(p.nvme_get_temp_thresh(44), nullptr);
}

TEST_F(ParmsFile, TheDefaultThresholdsServeEveryPlanarWithoutItsOwn)
{
    // Planar 9 is in no entry and falls back to the default thresholds, while planar 5 has its
    // own. The thresholds of "other" are empty and would lack keys if they were read, but the
    // entry is skipped for its id.
    file(R"([{"planarId": "default",
               "nvmeThreshold": {"criticalHigh": 75, "warningHigh": 70, "maxValue": 127, "minValue": -128}},
              {"planarId": 5,
               "nvmeThreshold": {"criticalHigh": 60, "warningHigh": 55.0, "maxValue": true, "minValue": 0}},
              {"planarId": "other", "nvmeThreshold": {}}])");
    auto parms = build(9);
    ASSERT_TRUE(parms);
    BpParms& p = **parms;
    const auto debug = texts(log, "DEBUG");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "default nvme config found"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "planarIdstr: other, not default"),
              debug.end());

    CaptureStderr();
    const BpNvmeThreshT* t = p.nvme_get_temp_thresh(9);
    EXPECT_EQ(texts(GetCapturedStderr(), "DEBUG"),
              (std::vector<std::string>{"platform ID cfg not found, check default",
                                        "found nvme threshold config"}));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->criticalHigh, 75);
    EXPECT_EQ(t->warningHigh, 70);
    EXPECT_EQ(t->maxValue, 127);
    EXPECT_EQ(t->minValue, -128);
    EXPECT_EQ(t->valid, 1);
    const BpNvmeThreshT* own = p.nvme_get_temp_thresh(5);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->warningHigh, 55);
    EXPECT_EQ(own->maxValue, 1) << "a boolean counts as 0 or 1";

    // The default array of connectors is never filled.
    EXPECT_EQ(p.i2c_get_info(9, 0), nullptr);
}

struct Refusal
{
    const char* what;
    std::string json;
    const char* level;  // where the reason is logged
    std::string reason; // the start of its text
};

TEST_F(ParmsFile, AFileThatCannotBeReadWhollyIsRefused)
{
    // Thirteen entries with pouts 0 to 12, each valid alone, so that only their number, one over
    // the 12 that fit, can cause the refusal.
    std::string thirteen;
    for (int i = 0; i < 13; ++i) {
        thirteen += (i ? ", " : "") + std::string(R"({"pout": )") + std::to_string(i) +
                    R"(, "bus": 1, "speed": 1})";
    }
    // Every row is built for planar 0. The two threshold rows name planar 3 and the default and
    // are still refused, because thresholds are read whatever planar is asked for.
    const Refusal cases[] = {
        {"no connectors", R"([{"planarId": 0}])", "DEBUG",
         "parsing config file [json.exception.out_of_range.403] key 'bpi2cCfg' not found"},
        {"connectors not an array", R"([{"planarId": 0, "bpi2cCfg": 5}])", "DEBUG",
         "parsing config file type must be array, but bpi2cCfg is number"},
        {"a pout as text", one(0, R"({"pout": "1", "bus": 1, "speed": 1})"), "DEBUG",
         "parsing config file [json.exception.type_error.302] type must be number, but is string"},
        {"no speed", one(0, R"({"pout": 1, "bus": 1})"), "DEBUG",
         "parsing config file [json.exception.out_of_range.403] key 'speed' not found"},
        {"speed null", one(0, R"({"pout": 1, "bus": 1, "speed": null})"), "DEBUG",
         "parsing config file [json.exception.type_error.302] type must be number, but is null"},
        {"bus 300", one(0, R"({"pout": 1, "bus": 300, "speed": 1})"), "DEBUG",
         "parsing config file type must be a whole number from 0 to 255, but bus is 300"},
        {"pout -1", one(0, R"({"pout": -1, "bus": 1, "speed": 1})"), "DEBUG",
         "parsing config file type must be a whole number from 0 to 255, but pout is -1"},
        {"pout 1.5", one(0, R"({"pout": 1.5, "bus": 1, "speed": 1})"), "DEBUG",
         "parsing config file type must be a whole number from 0 to 255, but pout is 1.5"},
        {"planar 70000", R"([{"planarId": 70000, "bpi2cCfg": []}])", "DEBUG",
         "parsing config file type must be a whole number from 0 to 65535, but planarId is 70000"},
        {"threshold 200",
         R"([{"planarId": 3, "nvmeThreshold": {"criticalHigh": 200, "warningHigh": 1, "maxValue": 1, "minValue": 1}}])",
         "DEBUG",
         "error: parsing config file type must be a whole number from -128 to 127, but "
         "criticalHigh is 200"},
        {"thresholds missing one",
         R"([{"planarId": "default", "nvmeThreshold": {"criticalHigh": 1, "warningHigh": 1, "maxValue": 1}}])",
         "DEBUG", "error: parsing config file [json.exception.out_of_range.403] key 'minValue'"},
        {"13 connectors", one(0, thirteen), "ERROR",
         "planar 0 has 13 bpi2cCfg entries, no more than 12 fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file(c.json);
        EXPECT_FALSE(build(0));
        const auto reasons = texts(log, c.level);
        // back() on an empty vector is undefined, so this must end the test rather than only note
        // the failure.
        ASSERT_FALSE(reasons.empty()) << log;
        EXPECT_EQ(reasons.back().substr(0, c.reason.size()), c.reason);
    }

    // What does not concern the planar asked for is not read.
    file(R"([{"planarId": 7}, )" + connectors(0, R"({"pout": 1, "bus": 1, "speed": 1})") + "]");
    EXPECT_TRUE(build(0));
    EXPECT_FALSE(build(7));
}

TEST_F(ParmsFile, ASyntaxErrorLoadsNothingAndAMissingFileIsRefused)
{
    // The text stops before the closing brace of the entry and the bracket of the root. The
    // connector itself is complete, yet the lookups below must find nothing.
    file(R"([{"planarId": 0, "bpi2cCfg": [{"pout": 1, "bus": 12, "speed": 1}])");
    auto parms = build(0);
    ASSERT_TRUE(parms);
    EXPECT_EQ((*parms)->i2c_get_info(0, 1), nullptr);
    EXPECT_EQ((*parms)->nvme_get_temp_thresh(0), nullptr);

    // An object root: each member is an entry.
    file(R"({"a": )" + connectors(0, R"({"pout": 1, "bus": 12, "speed": 1})") + "}");
    parms = build(0);
    ASSERT_TRUE(parms);
    EXPECT_NE((*parms)->i2c_get_info(0, 1), nullptr);

    // A new board with no parameter file; the build below must meet this one and not the
    // fixture's, which still holds the JSON written above.
    TempBoard empty;
    EXPECT_FALSE(build(0));
    EXPECT_EQ(texts(log, "ERROR"),
              (std::vector<std::string>{"/usr/share/backplane/QuorBpParms.json open failed"}));
}

TEST_F(ParmsFile, NoMoreThanSixtyFourPlanarsAreKept)
{
    // same holds 65 entries of planar 0, one pout each; distinct holds planars 0 to 64, each with
    // a criticalHigh equal to its id so that a record can be told apart.
    std::string same, distinct;
    for (int i = 0; i < 65; ++i) {
        same += (i ? ", " : "") +
                connectors(0, R"({"pout": )" + std::to_string(i) + R"(, "bus": 1, "speed": 1})");
        distinct += (i ? ", " : "") + std::string(R"({"planarId": )") + std::to_string(i) +
                    R"(, "nvmeThreshold": {"criticalHigh": )" + std::to_string(i) +
                    R"(, "warningHigh": 1, "maxValue": 1, "minValue": 1}})";
    }
    // The order matters: distinct starts with a planar 0 entry that has no bpi2cCfg, which would
    // refuse the build. With same in front, the 64 records are used up before it is reached.
    file("[" + same + ", " + distinct + "]");
    auto parms = build(0);
    ASSERT_TRUE(parms);
    const auto debug = texts(log, "DEBUG");
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "reached max planar config: 64"), 2);
    // The first record of planar 0 carries pout 0 only; later ones are
    // never looked at.
    EXPECT_NE((*parms)->i2c_get_info(0, 0), nullptr);
    EXPECT_EQ((*parms)->i2c_get_info(0, 1), nullptr);

    // The NVMe reader counts only numeric ids: 64 of the 65 are kept.
    file("[" + distinct + "]");
    // Planar 200 is in no entry, so no bpi2cCfg is demanded; building for planar 0 would be
    // refused with this file.
    parms = build(200);
    ASSERT_TRUE(parms);
    ASSERT_NE((*parms)->nvme_get_temp_thresh(63), nullptr);
    EXPECT_EQ((*parms)->nvme_get_temp_thresh(63)->criticalHigh, 63);
    EXPECT_EQ((*parms)->nvme_get_temp_thresh(64), nullptr);
}

} // namespace
