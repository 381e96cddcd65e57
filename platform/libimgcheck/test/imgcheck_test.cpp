// The image-validation stand-in: registrations kept in the board's registry,
// every call recorded, refusals as asked for.

#include "imgcheck.hpp"
#include "platformtest/board.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bmc::platformtest::TempBoard;
using nlohmann::json;
// The binding's values of the purposes used here (the library names the
// type only).
namespace Purpose {
// The header only declares this enumeration, so the enumerators have no names here and the values
// are cast from numbers. Each number is the position of the same name in the `names` array of the
// first test: 3 for BMC, 5 for PSU and 9 for PELMA.
constexpr auto BMC = static_cast<ValidateVLK::VersionPurpose>(3);
constexpr auto PSU = static_cast<ValidateVLK::VersionPurpose>(5);
constexpr auto PELMA = static_cast<ValidateVLK::VersionPurpose>(9);
} // namespace Purpose

constexpr const char* registryFile = "/run/bmcsim/imgcheck/registry.json";
constexpr const char* callsFile = "/run/bmcsim/imgcheck/calls.jsonl";
constexpr const char* failFile = "/run/bmcsim/imgcheck/fail.json";
constexpr const char* psu1 = "/xyz/openbmc_project/inventory/system/psu1";
constexpr const char* psu2 = "/xyz/openbmc_project/inventory/system/psu2";

// Parses the file afresh at each call, so it shows the registry as it is at that moment. Empty
// text or a missing "registrations" member throws, so a test that may have no registry must check
// the text first.
json registrations(const TempBoard& board)
{
    return json::parse(board.read(registryFile)).at("registrations");
}

// Gives the recorded calls in file order, one JSON object per line, so index 0 is the first call
// made on this board. An empty file gives an empty vector.
std::vector<json> calls(const TempBoard& board)
{
    std::vector<json> out;
    std::istringstream in(board.read(callsFile));
    for (std::string line; std::getline(in, line);) {
        out.push_back(json::parse(line));
    }
    return out;
}

// Each purpose is recorded with its name in the Software.Version binding;
// a value past the enumeration with Unknown's, as the binding's text has it.
TEST(ImageCheck, PurposesAreRecordedWithTheBindingsNames)
{
    TempBoard board;
    // The index is the purpose's value. The last entry, index 10, stands for a value past the
    // enumeration and expects the same name as value 0.
    const char* const names[] = {"Unknown", "Other", "System", "BMC",   "Host",   "PSU",
                                 "CPLD",    "VR",    "FPGA",   "PELMA", "Unknown"};
    for (unsigned value = 0; value < std::size(names); ++value) {
        // The value also serves as the component id, "0" to "10", so that no call replaces the
        // record of an earlier one and eleven records remain.
        ValidateVLK::registerInventory(std::to_string(value),
                                       static_cast<ValidateVLK::VersionPurpose>(value), "flasher",
                                       psu1, "1.0");
    }
    const json list = registrations(board);
    // A fatal check, because the loop below indexes the list and must not run past its end. The
    // loop also relies on records staying in the order they were registered.
    ASSERT_EQ(list.size(), std::size(names)) << list.dump();
    for (unsigned value = 0; value < std::size(names); ++value) {
        EXPECT_EQ(list[value].at("purpose"), value);
        EXPECT_EQ(list[value].at("purposeName"), names[value]) << value;
    }
}

TEST(ImageCheck, RegistrationsAreKeptByComponentPurposeUpdaterAndPath)
{
    TempBoard board;
    // An empty component id is an ordinary key here: the two records differ only in their
    // inventory path, and removing the psu2 one must leave the psu1 one.
    ValidateVLK::registerInventory("", Purpose::PSU, "supply_flasher", psu1, "0.0.0.0");
    ValidateVLK::registerInventory("", Purpose::PSU, "supply_flasher", psu2, "0.0.0.0");
    ValidateVLK::deregisterInventory("", Purpose::PSU, "supply_flasher", psu2);
    ValidateVLK::registerInventory("ABC", Purpose::PSU, "supply_flasher", psu2, "0.0.0.0");
    // Only the version differs from the call before, and the version is not part of the key, so
    // this updates the ABC record instead of adding a third.
    ValidateVLK::registerInventory("ABC", Purpose::PSU, "supply_flasher", psu2, "1.2");
    // Not there: no error, nothing changes.
    ValidateVLK::deregisterInventory("XYZ", Purpose::PSU, "supply_flasher", psu2);
    // Id, updater and path match the ABC record but the purpose does not, so the record must stay.
    ValidateVLK::deregisterInventory("ABC", Purpose::BMC, "supply_flasher", psu2);

    const json list = registrations(board);
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0].at("componentId"), "");
    EXPECT_EQ(list[0].at("inventoryPath"), psu1);
    EXPECT_EQ(list[1].at("componentId"), "ABC");
    EXPECT_EQ(list[1].at("purpose"), 5);
    EXPECT_EQ(list[1].at("purposeName"), "PSU");
    EXPECT_EQ(list[1].at("updater"), "supply_flasher");
    EXPECT_EQ(list[1].at("version"), "1.2") << "the later registration replaces the earlier";

    const auto seen = calls(board);
    // Five calls changed the registry and two deregistrations found nothing; all seven are
    // recorded, and the loop below expects "ok" for the last two as well.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[2].at("call"), "deregisterInventory");
    // Index 2 is the first deregistration. That call takes no version, so its line must not carry
    // the member at all.
    EXPECT_EQ(seen[2].count("version"), 0u);
    EXPECT_EQ(seen[5].at("componentId"), "XYZ");
    for (const auto& c : seen) {
        EXPECT_EQ(c.at("result"), "ok") << c.dump();
    }
}

TEST(ImageCheck, RefusesAsManyCallsAsAskedWithALogicError)
{
    struct Case
    {
        const char* what;
        // Text written to the fail file before the calls; nullptr writes no file.
        const char* fail;
        std::vector<bool> registerRefused; // four registrations in turn
        // What the fail file must hold afterwards; nullptr skips that check.
        const char* left;
    };
    // A positive count drops by one for each refused call, so 2 refuses two of the four
    // registrations and ends at 0. A count of -1 refuses without end and stays -1. The deregister
    // count keeps its 3 because only registrations are made, and the text "2" refuses nothing and
    // is left alone.
    const Case cases[] = {
        {"none asked", nullptr, {false, false, false, false}, nullptr},
        {"two registrations",
         R"({"register": 2})",
         {true, true, false, false},
         R"({"register":0})"},
        {"every registration",
         R"({"register": -1})",
         {true, true, true, true},
         R"({"register":-1})"},
        {"deregistrations only",
         R"({"deregister": 3})",
         {false, false, false, false},
         R"({"deregister":3})"},
        {"a count that is not a number",
         R"({"register": "2"})",
         {false, false, false, false},
         R"({"register":"2"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case, so that records, calls and remaining counts do not carry
        // over.
        TempBoard board;
        if (c.fail != nullptr) {
            board.write(failFile, c.fail);
        }
        for (std::size_t i = 0; i < c.registerRefused.size(); ++i) {
            // Distinct ids, C0 to C3, make the number of records equal the number of accepted
            // calls.
            const std::string id = "C" + std::to_string(i);
            if (c.registerRefused[i]) {
                EXPECT_THROW(
                    ValidateVLK::registerInventory(id, Purpose::PELMA, "ctrl_flasher", psu1, "1"),
                    std::logic_error);
            } else {
                EXPECT_NO_THROW(
                    ValidateVLK::registerInventory(id, Purpose::PELMA, "ctrl_flasher", psu1, "1"));
            }
        }
        std::size_t kept = 0;
        for (bool refused : c.registerRefused) {
            kept += refused ? 0 : 1;
        }
        // When every call is refused the registry may have no text, and parsing that would throw,
        // so empty text counts as no records.
        const std::string text = board.read(registryFile);
        EXPECT_EQ(text.empty() ? 0u : registrations(board).size(), kept);
        const auto seen = calls(board);
        ASSERT_EQ(seen.size(), c.registerRefused.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].at("result"), c.registerRefused[i] ? "refused" : "ok");
        }
        if (c.left != nullptr) {
            // Compared as parsed JSON, so spacing in the rewritten file does not matter.
            EXPECT_EQ(json::parse(board.read(failFile)), json::parse(c.left));
        }
    }
}

TEST(ImageCheck, AnUnreadableRegistryIsARuntimeErrorAndLeftAsItIs)
{
    TempBoard board;
    board.write(registryFile, "{not json");
    // The two exception types are siblings under std::exception, so each handler sees only its own
    // kind. The message must name the file that could not be used.
    try {
        ValidateVLK::registerInventory("ABC", Purpose::PSU, "supply_flasher", psu1, "0.0.0.0");
        ADD_FAILURE() << "registered over a broken registry";
    } catch (const std::logic_error&) {
        ADD_FAILURE() << "a broken registry is not a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("registry.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(board.read(registryFile), "{not json");
    const auto seen = calls(board);
    ASSERT_EQ(seen.size(), 1u);
    // A third result, apart from "ok" and "refused": the call is recorded even though the registry
    // could not be used.
    EXPECT_EQ(seen[0].at("result"), "failed");
}

TEST(ImageCheck, ProcessesRegisteringAtOnceLoseNoRecord)
{
    TempBoard board;
    std::vector<pid_t> children;
    for (int child = 0; child < 4; ++child) {
        // Separate processes share nothing but the board's files, so an update must hold off other
        // processes while it reads and rewrites the registry. Ids are child * 100 + i, for example
        // 200 to 209 for child 2, so no two calls share a key and a missing record can only be a
        // lost one.
        children.push_back(bmc::platformtest::startChild([child] {
            for (int i = 0; i < 10; ++i) {
                ValidateVLK::registerInventory(std::to_string(child * 100 + i), Purpose::PSU,
                                               "supply_flasher", psu1, "0.0.0.0");
            }
            return 0;
        }));
    }
    // All children are waited for before counting, as a running one could still add records.
    for (pid_t pid : children) {
        EXPECT_EQ(bmc::platformtest::waitChild(pid), 0);
    }
    EXPECT_EQ(registrations(board).size(), 40u);
    EXPECT_EQ(calls(board).size(), 40u);
}

} // namespace
