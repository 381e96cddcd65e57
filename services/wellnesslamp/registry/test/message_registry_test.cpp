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

// The vendor rows are the codes the system's services write, with the
// arguments they pass: failures and internal errors are Critical,
// successes and requests OK.
struct VendorCode
{
    const char* key;
    const char* severity;
    uint32_t args;
};
constexpr VendorCode vendorCodes[] = {
    {"RED025", "OK", 2},        // update finished: component, version
    {"RED069", "OK", 1},        // update started: component
    {"RED150", "Critical", 2},  // update failed or refused: component, version
    {"SWC9017", "OK", 0},       // automatic CPLD recovery succeeded
    {"SWC9019", "OK", 0},       // user recovery succeeded
    {"SWC9020", "Critical", 0}, // user recovery failed
    {"SWC9021", "Critical", 0}, // internal error
    {"SWC9022", "OK", 0},       // user recovery requested
    {"SWC9030", "Critical", 0}, // recovery not attempted: retries exceeded
    {"SWC9032", "Critical", 1}, // BIOS/ME root of trust failed: reason
};

const TableSpec tables[] = {
    {"Base", &baseRegistry, 93, 34, 7, 52, true, "AccessDenied", "UnrecognizedRequestBody"},
    {"OpenBMC", &openbmcRegistry, 188, 75, 57, 56, false, "ADDDCCorrectable",
     "VoltageRegulatorOverheated"},
    {"Quor", &vendorRegistry, std::size(vendorCodes), 5, 5, 0, true, "RED025", "SWC9032"},
};

class Table : public ::testing::TestWithParam<TableSpec>
{};

std::string tableName(const ::testing::TestParamInfo<TableSpec>& info)
{
    return info.param.name;
}

// The highest placeholder %n in a message text.
uint32_t highestPlaceholder(std::string_view text)
{
    uint32_t highest = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
            highest = std::max<uint32_t>(highest, text[i + 1] - '0');
        }
    }
    return highest;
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
        EXPECT_EQ(highestPlaceholder(row.message), row.numberOfArgs) << row.message;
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
    ASSERT_EQ(vendorRegistry.size(), std::size(vendorCodes));
    const std::regex keyForm("[A-Z]{3}[0-9]{4}|[A-Z]{4}[0-9]{4}|[A-Z]{3}[0-9]{3}");
    for (const auto& code : vendorCodes) {
        SCOPED_TRACE(code.key);
        const auto* end = vendorRegistry.data() + vendorRegistry.size();
        const auto* row = findRegistryMessage(vendorRegistry.data(), end, code.key);
        ASSERT_NE(row, end);
        EXPECT_TRUE(std::regex_match(row->key, keyForm));
        EXPECT_STREQ(row->severity, code.severity);
        EXPECT_EQ(row->numberOfArgs, code.args);
        for (uint32_t i = 0; i < row->numberOfArgs; ++i) {
            EXPECT_STREQ(row->paramTypes[i], "string");
        }
    }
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
