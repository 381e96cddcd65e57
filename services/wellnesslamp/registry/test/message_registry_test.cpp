// The compiled-in registry tables against what their registries and the
// system's event-log writers require of them, and the look-up by key.

#include "registry/message_registry.hpp"

#include <algorithm>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

using bmc::registry::baseRegistry;
using bmc::registry::findRegistryMessage;
using bmc::registry::openbmcRegistry;
using bmc::registry::RegistryMessage;
using bmc::registry::RegistryTable;
using bmc::registry::vendorRegistry;

namespace {

struct TableSpec
{
    const char* name;
    const RegistryTable* table;
    std::size_t rows;
    std::size_t critical;
    std::size_t ok;
    std::size_t warning;
    bool sorted;
    const char* first;
    const char* last;
};

// The codes the system's programs write to the event log, with the
// arguments they pass: a failure, a refusal of an update and an internal
// error are Critical, a success and a request OK.
struct VendorCode
{
    const char* key;
    const char* severity;
    uint32_t args;
};
constexpr VendorCode vendorCodes[] = {
    // libgatesign's log_linux_cpld_status, through log_cpld_event ("CPLD.Embedded.1", no
    // arguments), from gatesig, gatesig_bridge and gateflash_bridge:
    {"SWC9017", "OK", 0},       // PASS_recover: the automatic recovery succeeded
    {"SWC9019", "OK", 0},       // PASS_usrrecover: a user's recovery succeeded
    {"SWC9020", "Critical", 0}, // FAIL_usrrecover: a user's recovery failed
    {"SWC9021", "Critical", 0}, // InternalError, and any state index out of the table
    {"SWC9022", "OK", 0},       // PASS_usrrecover_req: a user asked for a recovery
    {"SWC9030", "Critical", 0}, // FAIL_exceed_retry_recover: retries used up
    // The status text of FAIL_exceed_retry_recover names this code for the same event.
    {"SWC9018", "Critical", 0},
    // firmtrust ("ZUB.ME.ROT.1"): the BIOS/ME root-of-trust check failed, failed again after a
    // recovery, or ended in an internal error; the argument says which.
    {"SWC9032", "Critical", 1},
    // gate_flasher: "CPLD.UPDSTART.1" ("CPLD") when it hands a job on; supply_flasher:
    // "PSU.UPDSTART.1" ("PSU") before it calls the power daemon.
    {"RED069", "OK", 1},
    // gate_flasher updatestatus 1: "CPLD.UPDFIN.1" ("CPLD", the job's version).
    {"RED025", "OK", 2},
    // gate_flasher, a refused startUpdate (platform, apply time) and updatestatus 2 or 3:
    // "CPLD.UPDFAIL.1" ("CPLD", the version).
    {"RED150", "Critical", 2},
};

const TableSpec tables[] = {
    {"Base", &baseRegistry, 93, 34, 7, 52, true, "AccessDenied", "UnrecognizedRequestBody"},
    {"OpenBMC", &openbmcRegistry, 188, 75, 57, 56, false, "ADDDCCorrectable",
     "VoltageRegulatorOverheated"},
    {"Quor", &vendorRegistry, 969, 386, 405, 178, true, "AMP0001", "VRM0021"},
};

class Table : public ::testing::TestWithParam<TableSpec>
{};

std::string tableName(const ::testing::TestParamInfo<TableSpec>& info)
{
    return info.param.name;
}

// The placeholders %n of a message text, by their numbers.
std::set<uint32_t> placeholders(std::string_view text)
{
    std::set<uint32_t> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        uint32_t n = 0;
        std::size_t j = i + 1;
        for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
            n = n * 10 + static_cast<uint32_t>(text[j] - '0');
        }
        if (j > i + 1) {
            found.insert(n);
        }
    }
    return found;
}

std::set<uint32_t> oneTo(uint32_t n)
{
    std::set<uint32_t> all;
    for (uint32_t i = 1; i <= n; ++i) {
        all.insert(i);
    }
    return all;
}

TEST_P(Table, HasTheRegistrysRowsAndSeveritySplit)
{
    const auto& expected = GetParam();
    const RegistryTable& table = *expected.table;
    ASSERT_EQ(table.size(), expected.rows);
    std::map<std::string, std::size_t> bySeverity{{"Critical", 0}, {"OK", 0}, {"Warning", 0}};
    for (const auto& row : table) {
        ++bySeverity[row.severity];
    }
    EXPECT_EQ(bySeverity, (std::map<std::string, std::size_t>{{"Critical", expected.critical},
                                                              {"OK", expected.ok},
                                                              {"Warning", expected.warning}}));
    EXPECT_STREQ(table.front().key, expected.first);
    EXPECT_STREQ(table.back().key, expected.last);
}

TEST_P(Table, KeysAreUniqueAndInTheTablesOrder)
{
    const auto& expected = GetParam();
    std::set<std::string_view> seen;
    for (const auto& row : *expected.table) {
        ASSERT_NE(row.key, nullptr);
        EXPECT_FALSE(std::string_view(row.key).empty());
        EXPECT_TRUE(seen.insert(row.key).second) << "duplicate key " << row.key;
    }
    const bool ascending = std::is_sorted(expected.table->begin(), expected.table->end(),
                                          [](const RegistryMessage& a, const RegistryMessage& b) {
                                              return std::strcmp(a.key, b.key) < 0;
                                          });
    if (expected.sorted) {
        EXPECT_TRUE(ascending);
    }
}

TEST_P(Table, EveryRowIsConsistent)
{
    for (const auto& row : *GetParam().table) {
        SCOPED_TRACE(row.key);
        for (const char* text :
             {row.description, row.message, row.severity, row.messageSeverity, row.resolution}) {
            ASSERT_NE(text, nullptr);
        }
        EXPECT_THAT(std::string(row.severity), ::testing::AnyOf("Critical", "OK", "Warning"));
        EXPECT_STREQ(row.messageSeverity, row.severity);
        EXPECT_LE(row.numberOfArgs, bmc::registry::paramSlots);
        // The types fill the first numberOfArgs slots, the rest are null.
        for (std::size_t i = 0; i < row.paramTypes.size(); ++i) {
            if (i < row.numberOfArgs) {
                ASSERT_NE(row.paramTypes[i], nullptr) << "slot " << i;
                EXPECT_THAT(std::string(row.paramTypes[i]), ::testing::AnyOf("string", "number"));
            } else {
                EXPECT_EQ(row.paramTypes[i], nullptr) << "slot " << i;
            }
        }
        EXPECT_EQ(placeholders(row.message), oneTo(row.numberOfArgs)) << row.message;
    }
}

TEST_P(Table, EveryKeyFindsItsOwnRow)
{
    const RegistryTable& table = *GetParam().table;
    const auto* end = table.data() + table.size();
    for (const auto& row : table) {
        EXPECT_EQ(findRegistryMessage(table.data(), end, row.key), &row) << row.key;
    }
}

INSTANTIATE_TEST_SUITE_P(Registries, Table, ::testing::ValuesIn(tables), tableName);

TEST(VendorRegistry, HoldsEveryCodeTheSystemWritesWithItsSeverityAndArguments)
{
    const auto* end = vendorRegistry.data() + vendorRegistry.size();
    for (const auto& code : vendorCodes) {
        SCOPED_TRACE(code.key);
        const auto* row = findRegistryMessage(vendorRegistry.data(), end, code.key);
        ASSERT_NE(row, end);
        EXPECT_STREQ(row->severity, code.severity);
        EXPECT_EQ(row->numberOfArgs, code.args);
    }
}

// Keys are a category prefix of capitals and digits: three and four
// (926), four and four (24), three and three (19, the debug-capability
// rows among them). A category keeps one form for all its keys.
TEST(VendorRegistry, KeysHaveTheirCategorysForm)
{
    struct Form
    {
        const char* name;
        std::regex pattern;
        std::size_t rows;
    };
    Form forms[] = {
        {"three capitals, four digits", std::regex("[A-Z]{3}[0-9]{4}"), 926},
        {"four capitals, four digits", std::regex("[A-Z]{4}[0-9]{4}"), 24},
        {"three capitals, three digits", std::regex("[A-Z]{3}[0-9]{3}"), 19},
    };
    std::map<std::string, std::size_t> counted;
    std::map<std::string, std::string> formOfCategory;
    for (const auto& row : vendorRegistry) {
        const Form* form = nullptr;
        for (const auto& f : forms) {
            if (std::regex_match(row.key, f.pattern)) {
                form = &f;
            }
        }
        ASSERT_NE(form, nullptr) << row.key;
        ++counted[form->name];
        const std::string key = row.key;
        const std::string category = key.substr(0, key.find_first_of("0123456789"));
        const auto known = formOfCategory.emplace(category, form->name).first;
        EXPECT_EQ(known->second, form->name) << row.key;
    }
    for (const auto& f : forms) {
        EXPECT_EQ(counted[f.name], f.rows) << f.name;
    }
    EXPECT_EQ(formOfCategory.size(), 41u) << "categories";
    EXPECT_EQ(formOfCategory["KQD"], "three capitals, three digits");
}

TEST(VendorRegistry, EveryArgumentIsAStringAndCountsRunFromNoneToSeven)
{
    std::set<uint32_t> counts;
    for (const auto& row : vendorRegistry) {
        SCOPED_TRACE(row.key);
        counts.insert(row.numberOfArgs);
        for (uint32_t i = 0; i < row.numberOfArgs; ++i) {
            EXPECT_STREQ(row.paramTypes[i], "string");
        }
    }
    EXPECT_EQ(*counts.begin(), 0u);
    EXPECT_EQ(*counts.rbegin(), 7u);
}

TEST(FindRegistryMessage, MatchesTheWholeKeyByteForByte)
{
    struct Case
    {
        const RegistryTable* table;
        std::string_view key;
        const char* found; // nullptr: no row
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {&baseRegistry, "AccessDenied", "AccessDenied"},
        {&baseRegistry, "accessdenied", nullptr},
        {&baseRegistry, "ACCESSDENIED", nullptr},
        {&baseRegistry, "AccessDenie", nullptr},
        {&baseRegistry, "AccessDenied ", nullptr},
        {&baseRegistry, "", nullptr},
        {&openbmcRegistry, "DCPowerOff", "DCPowerOff"},
        {&openbmcRegistry, "dcpoweroff", nullptr},
        {&openbmcRegistry, "", nullptr},
        {&vendorRegistry, "SWC9021", "SWC9021"},
        {&vendorRegistry, "swc9021", nullptr},
        {&vendorRegistry, "SWC9021\0junk"sv, nullptr},
        {&vendorRegistry, "", nullptr},
        {&vendorRegistry, "VRM0021", "VRM0021"}, // the last row
        {&vendorRegistry, "Bios0001", nullptr},
        {&vendorRegistry, "KQD01", nullptr},
        // Each registry's keys only in its own table.
        {&baseRegistry, "SWC9021", nullptr},
        {&vendorRegistry, "AccessDenied", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        const auto* end = c.table->data() + c.table->size();
        const auto* row = findRegistryMessage(c.table->data(), end, c.key);
        if (c.found == nullptr) {
            EXPECT_EQ(row, end);
        } else {
            ASSERT_NE(row, end);
            EXPECT_STREQ(row->key, c.found);
        }
    }
}

TEST(FindRegistryMessage, AnEmptyRangeFindsNothing)
{
    const auto* first = baseRegistry.data();
    EXPECT_EQ(findRegistryMessage(first, first, "AccessDenied"), first);
}

} // namespace
