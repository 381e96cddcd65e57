#pragma once

// The filter configuration: entries that name an identifier and the
// attributes to remove from (or keep in) what it matches, in three lists.
//
// The file is a sequence of entries "[ Identifier:{ AttrA,Pref*,AttrC }]":
// after the "[" one character is skipped, the identifier runs to the first
// ":", "{}" is an empty attribute list, and otherwise one character after
// the "{" is skipped and each attribute runs to the next "," of the entry
// (to the next space when there is no further ","), the list ending with a
// "}" after a "," or that space. Text between one entry's "]" and the next
// "[" is ignored; the first entry begins at the first character of the file.

#include <forward_list>
#include <string>
#include <string_view>

namespace bmc::scrubfirm {

// One entry. Attributes are kept in the reverse of their order in the file:
// the head of the list is the last attribute written.
struct FilterEntry
{
    std::string identifier;
    std::forward_list<std::string> attributes;
};

// The three lists, each in the reverse of the file order.
struct FilterLists
{
    // Identifier not "*", last attribute without a leading "~" or no
    // attributes at all: removed where matched.
    std::forward_list<FilterEntry> exclusionEntries;
    // Identifier not "*", last attribute with a leading "~": only the
    // attributes named are kept.
    std::forward_list<FilterEntry> reverseEntries;
    // Identifier "*" (with at least one attribute): removed wherever found.
    std::forward_list<FilterEntry> wildcardEntries;
};

// The longest entry, counted from its "[" up to its "]".
constexpr std::size_t maxEntryLength = 128;

// Parse results besides 0.
constexpr int configSyntaxError = -1;
constexpr int configResourceError = 5;

// Parses configuration text (up to its first NUL) into `lists`. 0; -1 when
// an entry has no "]" (the entries before it are kept); 5 when memory runs
// out. A malformed entry is logged ("Entry N skipped - ...") and dropped.
// On failure errno says why (EINVAL for the syntax, ENOMEM).
int parseFilterText(std::string_view text, FilterLists& lists);

// Reads the configuration file at `path` (under the path root) and parses it.
// -1 when it cannot be opened (logged) or is read short, 5 when its size
// cannot be found or memory runs out; errno says why.
int parseFilterFile(const std::string& path, FilterLists& lists);

} // namespace bmc::scrubfirm
