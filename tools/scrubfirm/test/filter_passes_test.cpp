// The filter passes on small documents: each rule, each limit of the walks,
// the inventory's two steps, the BIOS forms, the form errors and the trace.

#include "filter_config.hpp"
#include "filter_passes.hpp"
#include "platformtest/tul.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bmc::platformtest::TulBoard;
using bmc::scrubfirm::FilterLists;

// Names the function, or the chain of functions, that a row of the table runs; apply() does the
// mapping, so a new value needs a case there.
enum class Pass
{
    inclusion,
    exclusion,
    wildcard,
    systemData, // inclusion, exclusion, wildcard
    inventory,  // systemData, then the post-processing
    biosReverse,
    biosExclusion,
    biosWildcard,
    bios,
};

// A document before and after one pass. Both are JSON text, so a row can be read without running
// it.
struct Case
{
    const char* what;
    const char* config;
    Pass pass;
    const char* doc;
    const char* expected; // the document afterwards
    // Left out by rows that expect success. A row with an error code still gives the expected
    // document, because deletions made before the error stay.
    int rc = 0;
};

// Runs the chosen pass on `doc` in place and returns its code; the changed document is the real
// result.
int apply(Pass pass, json_object* doc, const FilterLists& lists)
{
    using namespace bmc::scrubfirm;
    switch (pass) {
        case Pass::inclusion:
            // A member stays only if it matches every attribute of the entry. With "~A,~B" the
            // member A fails ~B and B fails ~A, so the group ends up empty; with "~MAC*,~M*" MACA
            // passes both, while Mx fails the first.
            return inclusionPass(doc, lists);
        case Pass::exclusion:
            // One matching attribute is enough to delete a member: "MAC,IP*" removes mac, IPv4 and
            // ipv6 and leaves Speed. The entry's identifier first has to be found in a string of
            // the record or in a group's name, so a Chassis record is untouched by "Net".
            return exclusionPass(doc, lists);
        case Pass::wildcard:
            // Works on the last element of each record, whatever the record is called. In
            // ["Serial", {...}, {...}] the first object keeps its Serial and only the second loses
            // it; an empty record is passed over.
            return wildcardPass(doc, lists);
        case Pass::systemData:
        case Pass::inventory: {
            // As the program runs them: each pass whatever the one before gave.
            const int results[] = {inclusionPass(doc, lists), exclusionPass(doc, lists),
                                   wildcardPass(doc, lists)};
            if (pass == Pass::inventory) {
                // The codes of the three passes are dropped here, so an inventory row checks the
                // code of the post-processing alone. That step removes whole records: [{"Fan0":
                // ...}] goes when no entry ending in no_match_Property covers it, and so does
                // [{"DIMM_B0": ..., "Fan1": ...}], where only one of the two groups is covered.
                return inventoryPostProcess(doc, lists);
            }
            // The first failure in running order is reported, though the later passes have already
            // run by then.
            for (const int rc : results) {
                if (rc != 0) {
                    return rc;
                }
            }
            return 0;
        }
        case Pass::biosReverse:
            // Keeps what matches every attribute, as the inclusion pass does, but steps over null
            // members: with "~Boot*" Password goes while "Nothing": null stays. In the object form
            // it touches only sections with Inventory in their name, and in those only groups the
            // identifier matches.
            return biosReverseExclusionPass(doc, lists);
        case Pass::biosExclusion:
            // In the array form the identifier is not looked at, so "zzz" deletes as well as any
            // other name. In the object form it selects the groups, and an entry without
            // attributes deletes nothing, unlike in the plain exclusion pass, where it empties the
            // groups.
            return biosExclusionPass(doc, lists);
        case Pass::biosWildcard:
            // In the object form this reaches every section, not just the Inventory ones, and
            // passes over a null section or a group that is a plain number. In the array form a
            // null member ends the walk of its own object only; the next object is still filtered.
            return biosWildcardPass(doc, lists);
        case Pass::bios:
            return biosPasses(doc, lists);
    }
    // No enumerator gets here. The value is one that no row expects, so a Pass without a case
    // would fail its row.
    return -100;
}

// Grouped by rule, by where a walk stops, by form error and by mode. Several rows hold a second
// record or group that must not change, which is what pins the limit: with g1, a null g2 and g3,
// the MAC in g3 survives because the null ended the walk. Keep such bystanders when editing a row,
// or it no longer tells a stopped walk from a complete one.
const Case cases[] = {
    // Rules.
    {"delete-on-any, prefix and case", "[ Net:{ MAC,IP* }]", Pass::exclusion,
     R"([["Network", {"eth0": {"mac": 1, "IPv4": 2, "ipv6": 3, "Speed": 4}}]])",
     R"([["Network", {"eth0": {"Speed": 4}}]])"},
    {"a prefix matches itself and longer names", "[ N:{ Pre* }]", Pass::exclusion,
     R"([["N", {"g": {"PreX": 1, "prex": 2, "Pre": 3, "Pr": 4}}]])",
     R"([["N", {"g": {"Pr": 4}}]])"},
    {"keep-on-all with one attribute, ~ removed", "[ Net:{ ~Name }]", Pass::inclusion,
     R"([["Net", {"g": {"NAME": 1, "Other": 2, "Names": 3}}]])",
     R"([["Net", {"g": {"NAME": 1}}]])"},
    {"keep-on-all with two plain names deletes every member in one walk", "[ Net:{ ~A,~B }]",
     Pass::inclusion, R"([["Net", {"g": {"A": 1, "B": 2, "C": 3}, "h": {"A": 4}}]])",
     R"([["Net", {"g": {}, "h": {}}]])"},
    {"an identifier is contained, any case", "[ net:{ MAC }]", Pass::exclusion,
     R"([["MyNETwork", {"g": {"MAC": 1}}], ["Chassis", {"g": {"MAC": 1}}]])",
     R"([["MyNETwork", {"g": {}}], ["Chassis", {"g": {"MAC": 1}}]])"},
    {"an entry without attributes empties the groups of the last object", "[ Net:{}]",
     Pass::exclusion, R"([["Net", {"a": {"x": 1}}, {"b": {"y": 2}, "c": {"z": 3}}]])",
     R"([["Net", {"a": {"x": 1}}, {"b": {}, "c": {}}]])"},
    {"only the first matching string counts", "[ Net:{ X }]", Pass::exclusion,
     R"([["Net", "Net2", {"Net": {"X": 1}}, {"g": {"X": 2}}]])",
     R"([["Net", "Net2", {"Net": {"X": 1}}, {"g": {}}]])"},
    {"an object element: the groups the identifier names", "[ Net:{ MAC }]", Pass::exclusion,
     R"([[{"Network": {"MAC": 1, "X": 2}, "Other": {"MAC": 3}}]])",
     R"([[{"Network": {"X": 2}, "Other": {"MAC": 3}}]])"},
    {"inclusion through an object element", "[ Net:{ ~Keep }]", Pass::inclusion,
     R"([[{"Net": {"Keep": 1, "Drop": 2}, "Chassis": {"Drop": 3}}]])",
     R"([[{"Net": {"Keep": 1}, "Chassis": {"Drop": 3}}]])"},
    // Walk limits.
    {"a null group ends the walk", "[ N:{ MAC }]", Pass::exclusion,
     R"([["N", {"g1": {"MAC": 1}, "g2": null, "g3": {"MAC": 2}}]])",
     R"([["N", {"g1": {}, "g2": null, "g3": {"MAC": 2}}]])"},
    {"a null member ends the inclusion walk", "[ N:{ ~a }]", Pass::inclusion,
     R"([["N", {"g": {"b": 1, "a": 2, "n": null, "c": 3}}]])",
     R"([["N", {"g": {"a": 2, "n": null, "c": 3}}]])"},
    {"a null member does not end the exclusion walk", "[ N:{ c,n }]", Pass::exclusion,
     R"([["N", {"g": {"n": null, "c": 3, "d": 4}}]])", R"([["N", {"g": {"d": 4}}]])"},
    {"a matching group without a value ends the object's walk", "[ Net:{ MAC }]", Pass::exclusion,
     R"([[{"Net1": null, "Net2": {"MAC": 1}}]])", R"([[{"Net1": null, "Net2": {"MAC": 1}}]])"},
    {"the wildcard reaches only the last element", "[ *:{ Serial }]", Pass::wildcard,
     R"([["Serial", {"g": {"Serial": 1}}, {"g": {"Serial": 2, "UUID": 3}}], ["x"], []])",
     R"([["Serial", {"g": {"Serial": 1}}, {"g": {"UUID": 3}}], ["x"], []])"},
    {"a null group ends the wildcard's walk", "[ *:{ S* }]", Pass::wildcard,
     R"([[{"a": {"Sn": 1}, "b": null, "c": {"Sn": 2}}]])",
     R"([[{"a": {}, "b": null, "c": {"Sn": 2}}]])"},
    {"the passes in order", "[ *:{ UUID }]\n[ Net:{ ~MAC*,~M* }]\n[ Net:{ MACB }]",
     Pass::systemData, R"([["Net", {"g": {"MACA": 1, "MACB": 2, "Mx": 3, "UUID": 4}}]])",
     R"([["Net", {"g": {"MACA": 1}}]])"},
    // Form errors: deletions made before stay.
    {"a document that is no array", "[ N:{ X }]", Pass::exclusion, R"({"N": {"X": 1}})",
     R"({"N": {"X": 1}})", 6},
    {"a record that is no array", "[ N:{ X }]", Pass::exclusion,
     R"([["N", {"g": {"X": 1}}], {"N": 1}, ["N", {"g": {"X": 2}}]])",
     R"([["N", {"g": {}}], {"N": 1}, ["N", {"g": {"X": 2}}]])", 6},
    {"the wildcard's form error", "[ *:{ X }]", Pass::wildcard, R"([[{"g": {"X": 1}}], 5])",
     R"([[{"g": {}}], 5])", 6},
    {"no entries, nothing walked", "[ *:{ X }]", Pass::inclusion, "7", "7"},
    // Inventory.
    {"records the no-match entries cover stay",
     "[ CPU:{ SerialNumber,no_match_Property }]\n[ DIMM:{ no_match_Property }]", Pass::inventory,
     R"([["CPU", {"CPU0": {"Model": "x", "SerialNumber": "s"}}],
         [{"DIMM_A0": {"Size": 32}, "DIMM_A1": {"Size": 16}}],
         [{"Fan0": {"Speed": 1}}],
         [{"DIMM_B0": {"Size": 8}, "Fan1": {"Speed": 1}}],
         [{"DIMM_C0": {}}]])",
     R"([["CPU", {"CPU0": {"Model": "x"}}], [{"DIMM_A0": {"Size": 32}, "DIMM_A1": {"Size": 16}}]])"},
    {"a marked record keeps objects the entries do not cover, step 2 still applies",
     "[ PSU:{ no_match_Property }]", Pass::inventory,
     R"([["PSU", {"Other": {"a": 1}}], ["PSU", {"Other": {"a": 1}, "Empty": {}}],
         [{"Other": {"a": 1}}, "PSU"], ["PSU", "last"], ["PSU"], []])",
     R"([["PSU", {"Other": {"a": 1}}]])"},
    {"a record whose last object has no members stays", "[ PSU:{ no_match_Property }]",
     Pass::inventory, R"([["PSU", {}]])", R"([["PSU", {}]])"},
    {"only the last attribute marks a no-match entry",
     "[ PSU:{ no_match_Property,X }]\n[ Fan:{ no_match_Property }]", Pass::inventory,
     R"([[{"PSU0": {"a": 1}}], [{"Fan0": {"a": 1}}]])", R"([[{"Fan0": {"a": 1}}]])"},
    {"inventory form error", "[ PSU:{ no_match_Property }]", Pass::inventory,
     R"([["PSU", {"g": {"a": 1}}], "x"])", R"([["PSU", {"g": {"a": 1}}], "x"])", 6},
    // BIOS, array form: the object elements' members are the attributes.
    {"BIOS array: keep-on-all, null members passed over", "[ any:{ ~Boot* }]", Pass::biosReverse,
     R"([["x", {"BootMode": 1, "Password": 2, "Nothing": null}], [{"bootorder": 3, "Y": 4}]])",
     R"([["x", {"BootMode": 1, "Nothing": null}], [{"bootorder": 3}]])"},
    {"BIOS array: delete-on-any, the identifier plays no part", "[ zzz:{ Password,Setup* }]",
     Pass::biosExclusion, R"([[{"Password": 1, "SetupPw": 2, "Keep": 3, "Setup": null}]])",
     R"([[{"Keep": 3, "Setup": null}]])"},
    {"BIOS array: a null member ends the wildcard's walk", "[ *:{ Pw }]", Pass::biosWildcard,
     R"([[{"Pw": 1, "n": null, "pw2": 2}, {"PW": 3}]])", R"([[{"n": null, "pw2": 2}, {}]])"},
    // BIOS, object form.
    {"BIOS object: keep-on-all in Inventory sections and named groups", "[ Attr:{ ~Boot* }]",
     Pass::biosReverse,
     R"({"BiosInventory": {"Attributes": {"BootMode": 1, "Pw": 2}, "Other": {"Pw": 3}},
         "Settings": {"Attributes": {"Pw": 4}}})",
     R"({"BiosInventory": {"Attributes": {"BootMode": 1}, "Other": {"Pw": 3}},
         "Settings": {"Attributes": {"Pw": 4}}})"},
    {"BIOS object: exclusion, ~ removed, an entry without attributes deletes nothing",
     "[ Attr:{ ~Pw,X }]\n[ Attr:{}]", Pass::biosExclusion,
     R"({"inventory": {"Attributes": {"pw": 1, "X": 2, "Y": 3}}, "Setup": {"Attributes": {"Pw": 4}}})",
     R"({"inventory": {"Attributes": {"Y": 3}}, "Setup": {"Attributes": {"Pw": 4}}})"},
    {"BIOS object: the wildcard in every section and group", "[ *:{ Pw }]", Pass::biosWildcard,
     R"({"A": {"g": {"Pw": 1, "K": 2}, "h": 5}, "B": null, "C": {"Inventory": {"PW": 3}}})",
     R"({"A": {"g": {"K": 2}, "h": 5}, "B": null, "C": {"Inventory": {}}})"},
    {"BIOS: all three passes", "[ *:{ Pw }]\n[ Attr:{ Bpw }]\n[ Attr:{ ~B* }]", Pass::bios,
     R"({"BiosInventory": {"Attributes": {"BootMode": 1, "Bpw": 2, "Other": 3}},
         "S": {"g": {"Pw": 1, "K": 2}}})",
     R"({"BiosInventory": {"Attributes": {"BootMode": 1}}, "S": {"g": {"K": 2}}})"},
    {"BIOS: neither form", "[ *:{ Pw }]\n[ A:{ X }]\n[ A:{ ~Y }]", Pass::bios, R"("text")",
     R"("text")", -1},
    {"BIOS: a record that is no array", "[ *:{ Pw }]", Pass::biosWildcard, R"([[{"Pw": 1}], 3])",
     R"([[{}], 3])", 6},
};

TEST(FilterPasses, Documents)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TulBoard board;
        FilterLists lists;
        // An assertion, since a configuration that does not parse would leave the lists empty and
        // the pass with nothing to do.
        ASSERT_EQ(bmc::scrubfirm::parseFilterText(c.config, lists), 0);
        json_object* doc = json_tokener_parse(c.doc);
        // A mistake in a row's expected text gives a null pointer here, which then fails the
        // comparison with a real document.
        json_object* expected = json_tokener_parse(c.expected);
        // The parser returns a null pointer both for broken text and for the JSON value null, so
        // the text itself has to tell them apart.
        ASSERT_TRUE(doc != nullptr || std::string(c.doc) == "null");
        EXPECT_EQ(apply(c.pass, doc, lists), c.rc);
        // Compares by value: the order of an object's members does not matter, the order of array
        // elements does.
        EXPECT_TRUE(json_object_equal(doc, expected))
            << json_object_to_json_string(doc) << "\nexpected " << c.expected;
        // The passes only borrow the document, so the test releases both trees itself.
        json_object_put(doc);
        json_object_put(expected);
    }
}

TEST(FilterPasses, Matching)
{
    using bmc::scrubfirm::identifierMatches;
    using bmc::scrubfirm::nameMatches;
    // The configured identifier comes first and the text searched comes second; swapping them
    // turns containment round, as the "works" line shows.
    EXPECT_TRUE(identifierMatches("net", "MyNetwork"));
    // The empty string is contained in any text, so an empty identifier matches everything.
    EXPECT_TRUE(identifierMatches("", "x"));
    EXPECT_FALSE(identifierMatches("works", "Net"));
    // The third argument says whether a leading ~ of the pattern is dropped before comparing.
    // Without it the ~ is an ordinary character that the name would need as well.
    EXPECT_TRUE(nameMatches("~Name", "name", true));
    EXPECT_FALSE(nameMatches("~Name", "name", false));
    // Just one ~ is dropped: "~~x" becomes "~x", which still has to match the name's own ~.
    EXPECT_TRUE(nameMatches("~~x", "~x", true));
    // The first * ends the comparison. Only the "A" before it counts, so the name needs no B.
    EXPECT_TRUE(nameMatches("A*B*", "aXYZ", false));
    // The name must hold the whole prefix: "Pr" is one character short of "Pre".
    EXPECT_FALSE(nameMatches("Pre*", "Pr", false));
    // Nothing stands before the *, so every name matches. The parser skips entries with such an
    // attribute, which keeps this case out of the lists.
    EXPECT_TRUE(nameMatches("*", "anything", false));
}

// The trace of a walk, with the integers each line was logged with.
TEST(FilterPasses, TraceLines)
{
    TulBoard board;
    // Level 7 lets the trace lines, logged with priority 7, into the board's log.
    board.script({{"log_level", 7}});
    FilterLists lists;
    ASSERT_EQ(bmc::scrubfirm::parseFilterText("[ *:{ Pw }]", lists), 0);
    // Chosen for what must not show in the trace: the null member "n" and the null group "x" get
    // no line, and the empty second record gets its length but no element line.
    json_object* doc = json_tokener_parse(R"([["r", {"g": {"Pw": 1, "n": null}, "x": null}], []])");
    ASSERT_EQ(bmc::scrubfirm::wildcardPass(doc, lists), 0);
    json_object_put(doc);
    // The types are json-c's numbers, 5 for an array and 4 for an object. "Second array: 1" is the
    // index of the last element of a record of length 2, the only element the wildcard looks into.
    // Lines about the arrays carry facility 24, those from inside an object facility 8.
    const std::vector<std::string> expected = {
        "24 7 first array len : 2 -  type 5",
        "24 7 Internal array: 0 - inner len 2",
        "24 7 Second array: 1 - index type 4",
        "8 7 Wildcard Object Process",
        "8 7 Wildcard Object has Value",
        "8 7 Wildcard key: g",
        "8 7 Internal key: Pw",
        "24 7 Internal array: 1 - inner len 0",
    };
    EXPECT_EQ(board.log(), expected);

    FilterLists bios;
    // Stored in reverse, so ~X is tried before ~Boot.
    ASSERT_EQ(bmc::scrubfirm::parseFilterText("[ Attr:{ ~Boot,~X }]", bios), 0);
    doc = json_tokener_parse(R"([[{"Pw": 1}]])");
    ASSERT_EQ(bmc::scrubfirm::biosReverseExclusionPass(doc, bios), 0);
    json_object_put(doc);
    // Only ~X appears: Pw fails it, which settles the deletion, and ~Boot is never tried.
    const std::vector<std::string> biosLines = {
        "24 7 Internal array: 0 - inner len 1",
        "8 7 Outer key: Pw",
        "8 7 attribute: ~X",
    };
    // The log still holds the lines of the wildcard walk above, so only its last three are
    // compared.
    const auto log = board.log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), biosLines);

    // A failed BIOS pass is logged, the others still run.
    board.script({});
    FilterLists none;
    // Without entries no pass looks at the document, so even a null one gives 0.
    EXPECT_EQ(bmc::scrubfirm::biosPasses(nullptr, none), 0);
    FilterLists one;
    ASSERT_EQ(bmc::scrubfirm::parseFilterText("[ *:{ P }]", one), 0);
    // A single wildcard entry is enough to make that pass look at the document, and a null one is
    // neither an array nor an object, hence -1.
    EXPECT_EQ(bmc::scrubfirm::biosPasses(nullptr, one), -1);
    EXPECT_EQ(board.log().back(), "24 5 processing error during wildcard for BIOS");
}

} // namespace
