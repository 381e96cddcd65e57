#pragma once

// The filter passes: each walks a json-c document and deletes, in place,
// the members (attributes) or records that the entries of its list name.
//
// Array form: the document is an array of records, each an array of
// strings, objects and other values; an object element maps group names to
// groups, whose members are the attributes. Object form (BIOS attributes
// only): an object of sections, each mapping group names to groups.
//
// Matching ignores letter case: an identifier matches a text that contains
// it; an attribute with a "*" matches the names that begin with what comes
// before its first "*", any other attribute the name equal to it.

#include "filter_config.hpp"

#include <json-c/json.h>
#include <string_view>

namespace bmc::scrubfirm {

// What a pass returns when the document, or one of its records, does not
// have the form the pass walks (the deletions made so far remain).
constexpr int formError = 6;

bool identifierMatches(std::string_view identifier, std::string_view text);
// `dropTilde`: one leading "~" of the attribute is dropped first.
bool nameMatches(std::string_view attribute, std::string_view name, bool dropTilde);

// System data and inventory, array form, in this order. 0 or formError.
// Inclusion: the reverse entries' groups keep only the members that match
// all of the entry's attributes. Exclusion: the exclusion entries' groups
// lose the members that match any attribute (all of them for an entry
// without attributes). Wildcard: the groups of each record's last element
// lose the members that match any attribute of a wildcard entry.
int inclusionPass(json_object* doc, const FilterLists& lists);
int exclusionPass(json_object* doc, const FilterLists& lists);
int wildcardPass(json_object* doc, const FilterLists& lists);

// Inventory: removes the records that the exclusion entries whose last
// attribute begins with "no_match_Property" do not cover, then those whose
// last element is not an object of non-empty objects. 0 or formError.
int inventoryPostProcess(json_object* doc, const FilterLists& lists);

// BIOS attributes, array or object form. Each 0 or formError.
int biosReverseExclusionPass(json_object* doc, const FilterLists& lists);
int biosExclusionPass(json_object* doc, const FilterLists& lists);
int biosWildcardPass(json_object* doc, const FilterLists& lists);
// The three BIOS passes in order, each failure logged: 0, or -1 when any
// of them failed.
int biosPasses(json_object* doc, const FilterLists& lists);

} // namespace bmc::scrubfirm
