// Fuzz target: the filter passes. The first byte picks the mode, the rest is
// the document's text, filtered with a fixed configuration that has entries
// of every kind. Each pass gives 0 or the form error; after a wildcard pass
// that walked the whole document no group it reaches holds a member the
// wildcard names, and after the inventory's post-processing every record
// left ends in an object of non-empty objects.

#include "filter_config.hpp"
#include "filter_passes.hpp"
#include "fuzz_input.hpp"
#include "quiet_board.hpp"

#include <json-c/json.h>
#include <string>

using bmc::fuzz::check;
using namespace bmc::scrubfirm;

namespace {

constexpr const char* configuration = "[ Net:{ MAC,IP* }]\n"
                                      "[ Net:{}]\n"
                                      "[ Chassis:{ ~Name,~N* }]\n"
                                      "[ *:{ Serial*,UUID }]\n"
                                      "[ CPU:{ Sn,no_match_Property }]\n"
                                      "[ Attr:{ ~Boot* }]\n"
                                      "[ Attr:{ Password }]\n";

const FilterLists& lists()
{
    static const FilterLists parsed = [] {
        FilterLists l;
        check(parseFilterText(configuration, l) == 0);
        return l;
    }();
    return parsed;
}

bool wildcardNamed(const char* name)
{
    for (const auto& e : lists().wildcardEntries) {
        for (const auto& a : e.attributes) {
            if (nameMatches(a, name, false)) {
                return true;
            }
        }
    }
    return false;
}

// No group of a record's last element, up to a group without a value, has
// a member the wildcard entries name.
void checkWildcardDone(json_object* doc)
{
    for (std::size_t i = 0; i < json_object_array_length(doc); ++i) {
        json_object* record = json_object_array_get_idx(doc, i);
        const std::size_t n = json_object_array_length(record);
        json_object* last = n > 0 ? json_object_array_get_idx(record, n - 1) : nullptr;
        if (!json_object_is_type(last, json_type_object)) {
            continue;
        }
        json_object_object_foreach(last, group, members)
        {
            (void)group;
            if (members == nullptr) {
                break;
            }
            if (!json_object_is_type(members, json_type_object)) {
                continue;
            }
            json_object_object_foreach(members, name, value)
            {
                (void)value;
                check(!wildcardNamed(name));
            }
        }
    }
}

void checkInventoryDone(json_object* doc)
{
    for (std::size_t i = 0; i < json_object_array_length(doc); ++i) {
        json_object* record = json_object_array_get_idx(doc, i);
        const std::size_t n = json_object_array_length(record);
        check(n > 0);
        json_object* last = json_object_array_get_idx(record, n - 1);
        check(json_object_is_type(last, json_type_object));
        json_object_object_foreach(last, name, value)
        {
            (void)name;
            check(json_object_is_type(value, json_type_object) &&
                  json_object_object_length(value) > 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::scrubfirm::fuzzing::quiet();
    if (size == 0) {
        return 0;
    }
    const int mode = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    json_object* doc = json_tokener_parse(text.c_str());
    const FilterLists& l = lists();
    if (mode == 2) {
        const int rc = biosPasses(doc, l);
        check(rc == 0 || rc == -1);
    } else {
        const int inclusion = inclusionPass(doc, l);
        const int exclusion = exclusionPass(doc, l);
        const int wildcard = wildcardPass(doc, l);
        for (const int rc : {inclusion, exclusion, wildcard}) {
            check(rc == 0 || rc == formError);
        }
        // A form error stops every pass alike: none of them has a say over
        // the document's form.
        check(inclusion == exclusion && exclusion == wildcard);
        if (wildcard == 0) {
            checkWildcardDone(doc);
        }
        if (mode == 1) {
            const int rc = inventoryPostProcess(doc, l);
            check(rc == 0 || rc == formError);
            if (rc == 0) {
                checkInventoryDone(doc);
            }
        }
    }
    // What is left is still a whole document.
    check(json_object_to_json_string(doc) != nullptr);
    json_object_put(doc);
    return 0;
}
