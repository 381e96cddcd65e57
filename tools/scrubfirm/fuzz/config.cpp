// Fuzz target: the filter configuration, the file's text as it is. Every
// entry kept is in the list its identifier and last attribute name, holds
// no text a delimiter would have ended, and no skipped form got through.

#include "filter_config.hpp"
#include "fuzz_input.hpp"
#include "quiet_board.hpp"

#include <algorithm>
#include <string>
#include <string_view>

using bmc::fuzz::check;
using bmc::scrubfirm::FilterEntry;

namespace {

std::size_t count(const std::forward_list<FilterEntry>& list)
{
    return static_cast<std::size_t>(std::distance(list.begin(), list.end()));
}

void checkEntry(const FilterEntry& e)
{
    check(e.identifier.find(':') == std::string::npos);
    check(e.identifier.find(']') == std::string::npos);
    std::size_t size = e.identifier.size();
    for (const auto& a : e.attributes) {
        check(a.find(',') == std::string::npos && a.find(']') == std::string::npos);
        size += a.size();
    }
    check(size <= bmc::scrubfirm::maxEntryLength);
}

void checkNoLeadingWildcard(const FilterEntry& e)
{
    for (const auto& a : e.attributes) {
        check(!a.starts_with('*') && !a.starts_with("~*"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::scrubfirm::fuzzing::quiet();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bmc::scrubfirm::FilterLists lists;
    const int rc = bmc::scrubfirm::parseFilterText(text, lists);
    check(rc == 0 || rc == bmc::scrubfirm::configSyntaxError);

    for (const auto& e : lists.wildcardEntries) {
        checkEntry(e);
        check(e.identifier == "*" && !e.attributes.empty());
        for (const auto& a : e.attributes) {
            check(!a.starts_with('~'));
        }
    }
    for (const auto& e : lists.reverseEntries) {
        checkEntry(e);
        checkNoLeadingWildcard(e);
        check(e.identifier != "*" && e.attributes.front().starts_with('~'));
    }
    for (const auto& e : lists.exclusionEntries) {
        checkEntry(e);
        checkNoLeadingWildcard(e);
        check(e.identifier != "*" &&
              (e.attributes.empty() || !e.attributes.front().starts_with('~')));
    }
    // Each entry begins at a "[" of its own, the first one at the start.
    const std::string_view read = text.substr(0, text.find('\0'));
    check(count(lists.wildcardEntries) + count(lists.reverseEntries) +
              count(lists.exclusionEntries) <=
          static_cast<std::size_t>(std::count(read.begin(), read.end(), '[')) + 1);
    return 0;
}
