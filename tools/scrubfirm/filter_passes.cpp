/*
 * Deletes members and records from a json-c document in place, as the entries of FilterLists
 * direct. The filter passes go through one list entry by entry and reach the members through
 * walkMembers, whose visitor answers keep, remove or stop; ruleDeletes turns an entry's attributes
 * into that answer. BIOS passes share biosPass, which picks the array or the object form, while
 * the inventory's post-processing drops whole records. Nothing but the document carries over
 * between calls, so a later pass sees what an earlier one left.
 */
#include "filter_passes.hpp"

#include "tulclient.h"

#include <cstring>
#include <json-c/linkhash.h>

namespace bmc::scrubfirm {

namespace {

// Facilities and priority of the trace lines: the document and its records
// (24) and the objects and keys inside them (8), both at debug priority.
constexpr int traceRecords = 24;
constexpr int traceKeys = 8;
constexpr int traceLevel = 7;
constexpr int failureFacility = 24;
constexpr int failurePriority = 5;
constexpr int deleteFailurePriority = 3;

constexpr std::string_view noMatchMarker = "no_match_Property";
constexpr std::string_view biosInventory = "Inventory";

// Folds only the ASCII letters A to Z; other bytes, such as those of UTF-8 sequences, compare as
// they are, whatever the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

const char* keyText(const char* key)
{
    return key != nullptr ? key : "N/A";
}

// A string_view must not be built from a null pointer, so null becomes the empty text. That text
// still takes part in matching: an empty identifier, or an attribute that begins with "*", matches
// it.
std::string_view text(const char* s)
{
    return s != nullptr ? std::string_view(s) : std::string_view();
}

// json-c represents a JSON null as a null pointer, which json_object_is_type accepts, so null is
// simply not an array here; isObject relies on the same.
bool isArray(json_object* o)
{
    return json_object_is_type(o, json_type_array);
}

bool isObject(json_object* o)
{
    return json_object_is_type(o, json_type_object);
}

bool nonEmptyObject(json_object* o)
{
    return isObject(o) && json_object_object_length(o) > 0;
}

int typeNumber(json_object* o)
{
    return static_cast<int>(json_object_get_type(o));
}

int length(json_object* array)
{
    return static_cast<int>(json_object_array_length(array));
}

// What a walk does with the member it was shown.
enum class Step
{
    keep,
    remove,
    // Members not yet shown stay in the object unexamined; removals already made stand.
    stop,
};

// Shows `visit` each member of `object` (nothing when it is not an object)
// in document order, as (name, value); a member it removes is deleted at
// once without disturbing the walk.
template <typename Visit>
void walkMembers(json_object* object, Visit visit)
{
    if (!isObject(object)) {
        return;
    }
    lh_table* table = json_object_get_object(object);
    for (lh_entry* e = lh_table_head(table); e != nullptr;) {
        // Deleting an entry unlinks and clears it, so its successor is read before the visitor's
        // answer is carried out. The visitor must not delete members of the same object itself, or
        // this pointer could go stale.
        lh_entry* next = lh_entry_next(e);
        const Step step = visit(static_cast<const char*>(lh_entry_k(e)),
                                static_cast<json_object*>(lh_entry_v(e)));
        if (step == Step::stop) {
            return;
        }
        if (step == Step::remove) {
            lh_table_delete_entry(table, e);
        }
        e = next;
    }
}

enum class Rule
{
    deleteOnAny,
    // One attribute that fails to match is enough to delete the member, so a survivor matches them
    // all.
    keepOnAll,
};

// Whether `rule` deletes the member `name` for the entry's attributes;
// `traceTried` traces each attribute tried.
bool ruleDeletes(const FilterEntry& entry, std::string_view name, Rule rule, bool dropTilde,
                 bool traceTried = false)
{
    // Both rules settle at the first attribute that decides. With ~Name and ~N* under keepOnAll
    // and dropTilde, "Name" matches both and stays, while "Node" matches N* but not Name and goes.
    // Without attributes the loop never runs and the member stays under either rule, so a caller
    // that wants otherwise must test for that first.
    for (const std::string& attribute : entry.attributes) {
        if (traceTried) {
            TUL_Logger(traceKeys, traceLevel, "attribute: %s\n", attribute.c_str());
        }
        const bool matches = nameMatches(attribute, name, dropTilde);
        if (rule == Rule::deleteOnAny && matches) {
            return true;
        }
        if (rule == Rule::keepOnAll && !matches) {
            return true;
        }
    }
    return false;
}

// How the inclusion and exclusion passes treat a group they reach.
struct GroupRule
{
    Rule rule;
    // Inclusion sets this so that "~Name" is compared as "Name"; in exclusion a "~" is an ordinary
    // character.
    bool dropTilde;
    // Inclusion: the walk of a group reached through a record's string ends
    // at its first member without a value.
    bool stopAtNullMember;
};

void filterGroup(json_object* group, const FilterEntry& entry, const GroupRule& how,
                 bool reachedByString)
{
    // Where this is false, a member with a null value is judged by its name like any other and can
    // be deleted.
    const bool stopAtNull = how.stopAtNullMember && reachedByString;
    walkMembers(group, [&](const char* name, json_object* value) {
        if (value == nullptr && stopAtNull) {
            return Step::stop;
        }
        if (name != nullptr && value != nullptr) {
            TUL_Logger(traceKeys, traceLevel, "Internal key: %s\n", name);
        }
        // An exclusion entry without attributes removes everything it reaches.
        if (entry.attributes.empty()) {
            // Settled here because ruleDeletes would answer keep for both rules. An inclusion
            // entry without attributes therefore changes nothing.
            return how.rule == Rule::deleteOnAny ? Step::remove : Step::keep;
        }
        return ruleDeletes(entry, text(name), how.rule, how.dropTilde) ? Step::remove : Step::keep;
    });
}

// The inclusion or the exclusion pass over an array-form document.
int identifierPass(json_object* doc, const std::forward_list<FilterEntry>& entries,
                   const GroupRule& how)
{
    // The form is checked inside the loop over entries, so an empty list gives 0 for any document.
    // Later entries work on what earlier ones left.
    for (const FilterEntry& entry : entries) {
        if (!isArray(doc)) {
            return formError;
        }
        const int records = length(doc);
        for (int i = 0; i < records; ++i) {
            json_object* record = json_object_array_get_idx(doc, static_cast<std::size_t>(i));
            if (!isArray(record)) {
                return formError;
            }
            const int elements = length(record);
            for (int j = 0; j < elements; ++j) {
                json_object* element =
                    json_object_array_get_idx(record, static_cast<std::size_t>(j));
                if (json_object_is_type(element, json_type_string)) {
                    if (!identifierMatches(entry.identifier, json_object_get_string(element))) {
                        continue;
                    }
                    // The record is the identifier's: filter every group of its
                    // last element, up to a group without a value.
                    json_object* last =
                        json_object_array_get_idx(record, static_cast<std::size_t>(elements - 1));
                    // If the last element is not an object, perhaps the matching string itself,
                    // this walk does nothing.
                    walkMembers(last, [&](const char*, json_object* group) {
                        if (group == nullptr) {
                            return Step::stop;
                        }
                        filterGroup(group, entry, how, true);
                        return Step::keep;
                    });
                    // One matching string settles the record for this entry; going on would filter
                    // the last element again. Objects that stood before the string have already
                    // been filtered by their group names.
                    break;
                }
                if (isObject(element)) {
                    walkMembers(element, [&](const char* name, json_object* group) {
                        // The name is tested before the value, so a null group ends this element's
                        // walk only when its name matches. With identifier Net, {"Net": null,
                        // "Net2": {...}} leaves Net2 unfiltered, while {"Fan": null, "Net2":
                        // {...}} gets to it. The record's next element is examined in either case.
                        if (!identifierMatches(entry.identifier, text(name))) {
                            return Step::keep;
                        }
                        if (group == nullptr) {
                            return Step::stop;
                        }
                        filterGroup(group, entry, how, false);
                        return Step::keep;
                    });
                }
            }
        }
    }
    return 0;
}

// The members of one group that a wildcard entry removes (system data,
// inventory).
void wildcardGroup(json_object* group, const FilterEntry& entry)
{
    walkMembers(group, [&](const char* name, json_object* value) {
        if (name != nullptr && value != nullptr) {
            TUL_Logger(traceKeys, traceLevel, "Internal key: %s\n", name);
        }
        // A member with a null value is left out of the trace but still judged by its name. A
        // leading "~" in the attribute is compared as an ordinary character.
        return ruleDeletes(entry, text(name), Rule::deleteOnAny, false) ? Step::remove : Step::keep;
    });
}

// BIOS passes ------------------------------------------------------------

enum class BiosPass
{
    reverseExclusion,
    exclusion,
    wildcard,
};

// The trace lines of the BIOS passes, one set per pass.
void traceRecord(BiosPass pass, int index, int elements)
{
    switch (pass) {
        case BiosPass::reverseExclusion:
            TUL_Logger(traceRecords, traceLevel, "Internal array: %d - inner len %d\n", index,
                       elements);
            return;
        case BiosPass::exclusion:
            TUL_Logger(traceRecords, traceLevel, "Internal Earray: %d - inner len %d\n", index,
                       elements);
            return;
        case BiosPass::wildcard:
            TUL_Logger(traceRecords, traceLevel, "Internal Warray: %d - inner len %d\n", index,
                       elements);
            return;
    }
}

void traceOuterKey(BiosPass pass, const char* name)
{
    switch (pass) {
        case BiosPass::reverseExclusion:
            if (name != nullptr) {
                TUL_Logger(traceKeys, traceLevel, "Outer key: %s\n", name);
            } else {
                TUL_Logger(traceKeys, traceLevel, "Outer key: N/A\n");
            }
            return;
        case BiosPass::exclusion:
            if (name != nullptr) {
                TUL_Logger(traceKeys, traceLevel, "Outer Ekey: %s\n", name);
            } else {
                TUL_Logger(traceKeys, traceLevel, "Outer Ekey: N/A\n");
            }
            return;
        case BiosPass::wildcard:
            if (name != nullptr) {
                TUL_Logger(traceKeys, traceLevel, "Wildcard key: %s\n", name);
            } else {
                TUL_Logger(traceKeys, traceLevel, "Wildcard key: N/A\n");
            }
            return;
    }
}

// The name goes straight to %s, so it must not be null; biosObjectForm skips null names before
// calling this or traceGroup.
void traceSection(BiosPass pass, const char* name)
{
    switch (pass) {
        case BiosPass::reverseExclusion:
            TUL_Logger(traceKeys, traceLevel, "Next Object Rkey: %s\n", name);
            return;
        case BiosPass::exclusion:
            TUL_Logger(traceKeys, traceLevel, "Next Object Ekey: %s\n", name);
            return;
        case BiosPass::wildcard:
            TUL_Logger(traceKeys, traceLevel, "Next Object Wkey: %s\n", name);
            return;
    }
}

void traceGroup(BiosPass pass, const char* name)
{
    switch (pass) {
        case BiosPass::reverseExclusion:
            TUL_Logger(traceKeys, traceLevel, "Internal Rkey: %s\n", name);
            return;
        case BiosPass::exclusion:
            TUL_Logger(traceKeys, traceLevel, "Internal Ekey: %s\n", name);
            return;
        case BiosPass::wildcard:
            TUL_Logger(traceKeys, traceLevel, "Internal Wkey: %s\n", name);
            return;
    }
}

void traceMember(BiosPass pass, const char* name)
{
    switch (pass) {
        case BiosPass::reverseExclusion:
            TUL_Logger(traceKeys, traceLevel, "Internal R-key: %s\n", name);
            return;
        case BiosPass::exclusion:
            TUL_Logger(traceKeys, traceLevel, "Internal E-key: %s\n", name);
            return;
        case BiosPass::wildcard:
            TUL_Logger(traceKeys, traceLevel, "Internal W-key: %s\n", name);
            return;
    }
}

// The members of one object element of a BIOS record: the attributes
// themselves.
void biosArrayObject(json_object* object, const FilterEntry& entry, BiosPass pass)
{
    if (pass == BiosPass::wildcard) {
        TUL_Logger(traceKeys, traceLevel, "Wildcard Object Process\n");
    }
    // Only the reverse pass drops the "~" here, whereas biosObjectForm drops it in all three
    // passes. The entry's identifier is not consulted, so its attributes apply to each object
    // element of each record.
    const bool reverse = pass == BiosPass::reverseExclusion;
    const Rule rule = reverse ? Rule::keepOnAll : Rule::deleteOnAny;
    walkMembers(object, [&](const char* name, json_object* value) {
        if (pass == BiosPass::wildcard) {
            // A member without a value ends the wildcard's walk of the object.
            if (value == nullptr) {
                return Step::stop;
            }
            TUL_Logger(traceKeys, traceLevel, "Wildcard Object has Value\n");
            traceOuterKey(pass, name);
        } else {
            traceOuterKey(pass, name);
            if (value == nullptr) {
                return Step::keep;
            }
        }
        return ruleDeletes(entry, text(name), rule, reverse, true) ? Step::remove : Step::keep;
    });
}

int biosArrayForm(json_object* doc, const FilterEntry& entry, BiosPass pass)
{
    const int records = length(doc);
    if (pass == BiosPass::wildcard) {
        TUL_Logger(traceRecords, traceLevel, "first array len : %d -  type %d\n", records,
                   typeNumber(doc));
    }
    for (int i = 0; i < records; ++i) {
        json_object* record = json_object_array_get_idx(doc, static_cast<std::size_t>(i));
        if (!isArray(record)) {
            return formError;
        }
        const int elements = length(record);
        traceRecord(pass, i, elements);
        for (int j = 0; j < elements; ++j) {
            json_object* element = json_object_array_get_idx(record, static_cast<std::size_t>(j));
            if (pass == BiosPass::wildcard) {
                TUL_Logger(traceRecords, traceLevel, "Second Warray: %d - index type %d\n", j,
                           typeNumber(element));
            }
            if (isObject(element)) {
                biosArrayObject(element, entry, pass);
            }
        }
    }
    return 0;
}

void biosObjectForm(json_object* doc, const FilterEntry& entry, BiosPass pass)
{
    // The wildcard pass reaches all named sections and groups; the other two need "Inventory"
    // within the section name and the entry's identifier within the group name. For example, the
    // reverse entry Attr:{ ~Boot* } reaches group "Attributes" of section "BiosInventory", keeps
    // "BootMode" and deletes "Password".
    const bool everywhere = pass == BiosPass::wildcard;
    const Rule rule = pass == BiosPass::reverseExclusion ? Rule::keepOnAll : Rule::deleteOnAny;
    walkMembers(doc, [&](const char* sectionName, json_object* section) {
        if (sectionName == nullptr || section == nullptr ||
            (!everywhere && !identifierMatches(biosInventory, sectionName))) {
            return Step::keep;
        }
        traceSection(pass, sectionName);
        walkMembers(section, [&](const char* groupName, json_object* group) {
            if (groupName == nullptr ||
                (!everywhere && !identifierMatches(entry.identifier, groupName))) {
                return Step::keep;
            }
            traceGroup(pass, groupName);
            // A group that is null or not an object is passed over by walkMembers. The member's
            // value is not looked at, so one with a null value can be deleted here, while the
            // array form keeps it.
            walkMembers(group, [&](const char* name, json_object*) {
                traceMember(pass, keyText(name));
                // An exclusion entry without attributes removes nothing here.
                if (entry.attributes.empty()) {
                    return Step::keep;
                }
                return ruleDeletes(entry, text(name), rule, true) ? Step::remove : Step::keep;
            });
            return Step::keep;
        });
        return Step::keep;
    });
}

int biosPass(json_object* doc, const std::forward_list<FilterEntry>& entries, BiosPass pass)
{
    for (const FilterEntry& entry : entries) {
        if (isArray(doc)) {
            if (int rc = biosArrayForm(doc, entry, pass); rc != 0) {
                return rc;
            }
        } else if (isObject(doc)) {
            biosObjectForm(doc, entry, pass);
        } else {
            return formError;
        }
    }
    return 0;
}

// Inventory ---------------------------------------------------------------

bool noMatchEntry(const FilterEntry& entry)
{
    // The head of the list is the last attribute of the file.
    return !entry.attributes.empty() && entry.attributes.front().starts_with(noMatchMarker);
}

bool anyNoMatchIdentifier(const FilterLists& lists, std::string_view text)
{
    for (const FilterEntry& entry : lists.exclusionEntries) {
        if (noMatchEntry(entry) && identifierMatches(entry.identifier, text)) {
            return true;
        }
    }
    return false;
}

// Removes record `index`; false (logged) when json-c refuses.
bool removeRecord(json_object* doc, int index)
{
    // json_object_array_del_idx returns 0 on success, releases the record and moves the later ones
    // down by one index, which removeRecords counts on.
    if (json_object_array_del_idx(doc, static_cast<std::size_t>(index), 1) == 0) {
        return true;
    }
    TUL_Logger(failureFacility, deleteFailurePriority, "Delete failure - Inventory entry made.\n");
    return false;
}

// Step 1: whether the no-match entries leave record R out.
bool uncovered(json_object* record, const FilterLists& lists)
{
    // Set by a string that contains a no-match identifier; it then covers the objects after that
    // string, not those before. With identifier CPU, ["CPU0", {"Info": {"Sn": 1}}] stays and
    // ["Fan", {"Info": {"Sn": 1}}] goes, as neither "Fan" nor "Info" contains it.
    bool marked = false;
    bool remove = false;
    const int elements = length(record);
    for (int j = 0; j < elements && !remove; ++j) {
        json_object* element = json_object_array_get_idx(record, static_cast<std::size_t>(j));
        if (json_object_is_type(element, json_type_string)) {
            marked = marked || anyNoMatchIdentifier(lists, json_object_get_string(element));
        } else if (isObject(element)) {
            walkMembers(element, [&](const char* name, json_object* value) {
                TUL_Logger(traceKeys, traceLevel, "Internal key: %s\n", keyText(name));
                const bool covered =
                    anyNoMatchIdentifier(lists, text(name)) && nonEmptyObject(value);
                // Without a mark, one uncovered member condemns the record: [{"CPU1": {"Sn": 1},
                // "Fan": {"Sn": 1}}] goes because of "Fan", and [{"CPU1": {}}] goes because the
                // value is empty.
                if (!covered && !marked) {
                    remove = true;
                    return Step::stop;
                }
                return Step::keep;
            });
        }
    }
    // A record whose elements hold no object members comes out false whatever its strings say, and
    // is left for incomplete to judge.
    return remove;
}

// Step 2: whether record R lacks a last object of non-empty objects.
bool incomplete(json_object* record)
{
    const int elements = length(record);
    json_object* last =
        elements > 0 ? json_object_array_get_idx(record, static_cast<std::size_t>(elements - 1))
                     : nullptr;
    // An empty record arrives here with a null last element and so counts as incomplete.
    if (!isObject(last)) {
        return true;
    }
    bool remove = false;
    walkMembers(last, [&](const char* name, json_object* value) {
        if (name != nullptr) {
            TUL_Logger(traceKeys, traceLevel, "Internal P2key: %s\n", name);
        }
        // Null and non-object values fail this as well as empty objects, so ["CPU0", {"Info": {}}]
        // is incomplete. A last object with no members gives the walk nothing to reject, so
        // ["CPU0", {}] counts as complete.
        if (!nonEmptyObject(value)) {
            remove = true;
            return Step::stop;
        }
        return Step::keep;
    });
    return remove;
}

template <typename Test>
int removeRecords(json_object* doc, Test removes)
{
    if (!isArray(doc)) {
        return formError;
    }
    // The length is read again on each turn because the array shrinks. With records A, B and C and
    // B removed, C moves to index 1 and i stays 1; a fixed count of 3 would run past the end.
    for (int i = 0; i < length(doc);) {
        json_object* record = json_object_array_get_idx(doc, static_cast<std::size_t>(i));
        if (!isArray(record)) {
            return formError;
        }
        // After a removal the next record takes this index.
        if (!removes(record) || !removeRecord(doc, i)) {
            // A record that json-c would not delete is stepped over too; staying on it would
            // repeat the attempt without end.
            ++i;
        }
    }
    return 0;
}

} // namespace

bool identifierMatches(std::string_view identifier, std::string_view text)
{
    if (identifier.size() > text.size()) {
        return false;
    }
    // Tries each start at which the identifier still fits: "net" is found in "Ethernet" at the
    // last one, 5, since 5 + 3 = 8. An empty identifier matches at once, even in an empty text.
    for (std::size_t at = 0; at + identifier.size() <= text.size(); ++at) {
        if (equalNoCase(text.substr(at, identifier.size()), identifier)) {
            return true;
        }
    }
    return false;
}

bool nameMatches(std::string_view attribute, std::string_view name, bool dropTilde)
{
    // Only the local view is shortened; the entry's own string stays as it is. "~Boot*" is then
    // compared as "Boot*", and a second "~" would remain part of the attribute.
    if (dropTilde && attribute.starts_with('~')) {
        attribute.remove_prefix(1);
    }
    const std::size_t star = attribute.find('*');
    if (star != std::string_view::npos) {
        // What follows the first "*" is ignored, so "IP*v4" matches "IPAddress". With nothing
        // before the "*" the prefix is empty and matches all names.
        const std::string_view prefix = attribute.substr(0, star);
        return name.size() >= prefix.size() && equalNoCase(name.substr(0, prefix.size()), prefix);
    }
    return equalNoCase(name, attribute);
}

int inclusionPass(json_object* doc, const FilterLists& lists)
{
    // The values follow the order of GroupRule's fields: delete what misses an attribute, drop the
    // "~", and stop at a null member in groups reached through a string.
    return identifierPass(doc, lists.reverseEntries, {Rule::keepOnAll, true, true});
}

int exclusionPass(json_object* doc, const FilterLists& lists)
{
    return identifierPass(doc, lists.exclusionEntries, {Rule::deleteOnAny, false, false});
}

int wildcardPass(json_object* doc, const FilterLists& lists)
{
    // The entry's identifier is not consulted: its attributes apply to each record.
    for (const FilterEntry& entry : lists.wildcardEntries) {
        if (!isArray(doc)) {
            return formError;
        }
        const int records = length(doc);
        TUL_Logger(traceRecords, traceLevel, "first array len : %d -  type %d\n", records,
                   typeNumber(doc));
        for (int i = 0; i < records; ++i) {
            json_object* record = json_object_array_get_idx(doc, static_cast<std::size_t>(i));
            if (!isArray(record)) {
                return formError;
            }
            const int elements = length(record);
            TUL_Logger(traceRecords, traceLevel, "Internal array: %d - inner len %d\n", i,
                       elements);
            // Without this, elements - 1 would be -1 and turn into a huge std::size_t index.
            if (elements == 0) {
                continue;
            }
            json_object* last =
                json_object_array_get_idx(record, static_cast<std::size_t>(elements - 1));
            TUL_Logger(traceRecords, traceLevel, "Second array: %d - index type %d\n", elements - 1,
                       typeNumber(last));
            if (!isObject(last)) {
                continue;
            }
            TUL_Logger(traceKeys, traceLevel, "Wildcard Object Process\n");
            walkMembers(last, [&](const char* name, json_object* group) {
                // A null group ends the walk, so groups after it keep even the members the entry
                // names: with attribute UUID, {"A": null, "B": {"UUID": 1}} stays whole.
                if (group == nullptr) {
                    return Step::stop;
                }
                TUL_Logger(traceKeys, traceLevel, "Wildcard Object has Value\n");
                if (name != nullptr) {
                    TUL_Logger(traceKeys, traceLevel, "Wildcard key: %s\n", name);
                } else {
                    TUL_Logger(traceKeys, traceLevel, "Wildcard key: N/A\n");
                }
                wildcardGroup(group, entry);
                return Step::keep;
            });
        }
    }
    return 0;
}

int inventoryPostProcess(json_object* doc, const FilterLists& lists)
{
    // A form error in the first step skips the second. A group that earlier passes emptied is
    // still there as {} and makes its record fall in the second step, so the result depends on
    // which passes ran before.
    if (int rc = removeRecords(doc, [&](json_object* r) { return uncovered(r, lists); }); rc != 0) {
        return rc;
    }
    return removeRecords(doc, [](json_object* r) { return incomplete(r); });
}

int biosReverseExclusionPass(json_object* doc, const FilterLists& lists)
{
    return biosPass(doc, lists.reverseEntries, BiosPass::reverseExclusion);
}

int biosExclusionPass(json_object* doc, const FilterLists& lists)
{
    return biosPass(doc, lists.exclusionEntries, BiosPass::exclusion);
}

int biosWildcardPass(json_object* doc, const FilterLists& lists)
{
    return biosPass(doc, lists.wildcardEntries, BiosPass::wildcard);
}

int biosPasses(json_object* doc, const FilterLists& lists)
{
    // A failed pass does not keep the next from running, so the document may be partly filtered
    // when -1 comes back. The caller never sees formError from here; which pass failed is told
    // only by the log.
    bool failed = false;
    if (biosReverseExclusionPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority,
                   "processing error reverse exclusion for BIOS \n");
        failed = true;
    }
    if (biosExclusionPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority, "processing error  exclusion for BIOS\n");
        failed = true;
    }
    if (biosWildcardPass(doc, lists) != 0) {
        TUL_Logger(failureFacility, failurePriority, "processing error during wildcard for BIOS\n");
        failed = true;
    }
    return failed ? -1 : 0;
}

} // namespace bmc::scrubfirm
