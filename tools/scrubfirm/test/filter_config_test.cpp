// The configuration parser: entries into the three lists, in the reverse of
// the file order, and every way an entry is skipped.

#include "filter_config.hpp"
#include "platformtest/tul.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__, so the
// large-file test below asks for both names.
#define SCRUBFIRM_TEST_ASAN 1
#endif
#endif

namespace {

using bmc::platformtest::TulBoard;
using bmc::scrubfirm::FilterLists;

// An entry as "identifier: attributes in list order".
using Entries = std::vector<std::string>;

// Turns a list into strings without sorting, so a comparison also checks the order of entries and
// of their attributes. The brackets mark where an attribute begins and ends: "[X Y]" is one
// attribute with a space in it, "[X] [Y]" is two.
Entries dump(const std::forward_list<bmc::scrubfirm::FilterEntry>& list)
{
    Entries out;
    for (const auto& e : list) {
        std::string line = e.identifier + ":";
        for (const auto& a : e.attributes) {
            line += " [" + a + "]";
        }
        out.push_back(line);
    }
    return out;
}

// One configuration text with everything the parser makes of it: the return value, the three lists
// and the messages. A list left empty in a row is a check too, as the entry must not turn up
// there.
struct Case
{
    const char* what;
    // A std::string and not a char pointer, so that a row can carry a NUL inside its text; such a
    // row has to give the length itself, as in 7 + 1 + 7 = 15.
    std::string text;
    int result;
    Entries exclusion;
    Entries reverse;
    Entries wildcard;
    std::vector<std::string> log; // after "24 5 "
};

// An entry of exactly `length` characters from its "[" up to its "]".
std::string entryOfLength(std::size_t length)
{
    // The length leaves out the closing "]". For 128, the 9 characters here, 128 - 9 - 2 = 117
    // fillers and the " }" make 128, and the "]" comes after them. A length below 11 would wrap
    // the unsigned subtraction.
    std::string e = "[ Id:{ A,";
    e += std::string(length - e.size() - 2, 'x');
    return e + " }]";
}

const std::vector<Case>& cases()
{
    // Expected lists run backwards at both levels: the last entry of the text comes first, and so
    // does the last attribute of an entry. That last attribute also picks the list: "~A,B" goes to
    // the exclusions as [B] [~A], while "B,~A" goes to the reverse list as [~A] [B]. A skipped
    // entry leaves the result at 0 and costs one message, whereas an entry that is never closed
    // gives -1 and keeps what was read before it.
    static const std::vector<Case> all = {
        {"the example",
         "[ Identifier:{ AttrA,Pref*,AttrC }]",
         0,
         {"Identifier: [AttrC] [Pref*] [AttrA]"},
         {},
         {},
         {}},
        {"comma, then space", "[ I:{ X,Y }]", 0, {"I: [Y] [X]"}, {}, {}, {}},
        {"trailing comma", "[ I:{ X,Y,}]", 0, {"I: [Y] [X]"}, {}, {}, {}},
        {"spaces only", "[ I:{ X Y }]", 0, {"I: [Y] [X]"}, {}, {}, {}},
        {"a space inside an attribute", "[ I:{ X Y,Z }]", 0, {"I: [Z] [X Y]"}, {}, {}, {}},
        {"no attributes", "[ I:{}]", 0, {"I:"}, {}, {}, {}},
        {"wildcard", "[ *:{ Serial*,UUID }]", 0, {}, {}, {"*: [UUID] [Serial*]"}, {}},
        {"keep attributes", "[ I:{ ~A,~B }]", 0, {}, {"I: [~B] [~A]"}, {}, {}},
        {"the last attribute decides: plain", "[ I:{ ~A,B }]", 0, {"I: [B] [~A]"}, {}, {}, {}},
        {"the last attribute decides: keep", "[ I:{ B,~A }]", 0, {}, {"I: [~A] [B]"}, {}, {}},
        {"lists in reverse file order",
         "[ a:{}]\n# between entries\n[ b:{ X }] [ c:{ ~Y }][ d:{}]",
         0,
         {"d:", "b: [X]", "a:"},
         {"c: [~Y]"},
         {},
         {}},
        {"the first entry starts at the file's first character",
         "--Id:{ X }]",
         0,
         {"Id: [X]"},
         {},
         {},
         {}},
        {"a later unclosed entry fails after the others",
         "[ a:{}] [ b:{ X }] [ c:{",
         -1,
         {"b: [X]", "a:"},
         {},
         {},
         {}},
        {"no ]", "[ a:{ X }", -1, {}, {}, {}, {}},
        {"empty", "", -1, {}, {}, {}, {}},
        {"text after the first NUL is not read",
         std::string("[ a:{}]\0[ b:{}]", 15),
         0,
         {"a:"},
         {},
         {},
         {}},
        {"128 characters",
         entryOfLength(128),
         0,
         {"Id: [" + std::string(117, 'x') + "] [A]"},
         {},
         {},
         {}},
        {"129 characters",
         entryOfLength(129) + "[ ok:{}]",
         0,
         {"ok:"},
         {},
         {},
         {"Entry 1 skipped - exceeds maximum length "}},
        {"no identifier end",
         "[ noColon{ A }][ ok:{}]",
         0,
         {"ok:"},
         {},
         {},
         {"Entry 1 skipped - missing identifier termination "}},
        {"no { after :",
         "[ I: { A }]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - attribute start does not follow identifier terminator"}},
        {"wildcard without attributes",
         "[ *:{}]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - wildcard with no attributes"}},
        {"no separator after the last attribute",
         "[ I:{ A}]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - attribute seperator or ending space missing"}},
        {"a space between the braces",
         "[ I:{ }]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - attribute seperator or ending space missing"}},
        {"nothing before the wildcard",
         "[ I:{ A,*B }][ J:{ ~*B }]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - attribute missing at least 1 character before wildcard",
          "Entry 2 skipped - attribute missing at least 1 character before wildcard"}},
        {"keep attribute of the wildcard",
         "[ *:{ A,~B }]",
         0,
         {},
         {},
         {},
         {"Entry 1 skipped - wildcard identifier with ~ attribute prefix"}},
        {"entries are counted through skipped ones",
         "[ x][ *:{}][ ok:{ A }]",
         0,
         {"ok: [A]"},
         {},
         {},
         {"Entry 1 skipped - missing identifier termination ",
          "Entry 2 skipped - wildcard with no attributes"}},
    };
    return all;
}

TEST(FilterConfig, EntriesAndSkips)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        // A new board and new lists for each row, so neither messages nor entries of an earlier
        // row can satisfy or spoil this one.
        TulBoard board;
        FilterLists lists;
        // Cleared first, so that the EINVAL checked below can only have been set during this call.
        errno = 0;
        EXPECT_EQ(bmc::scrubfirm::parseFilterText(c.text, lists), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(dump(lists.exclusionEntries), c.exclusion);
        EXPECT_EQ(dump(lists.reverseEntries), c.reverse);
        EXPECT_EQ(dump(lists.wildcardEntries), c.wildcard);
        // The rows leave out the facility 24 and priority 5 that all their messages share. The
        // whole log is compared, so a row without messages also proves that nothing was logged.
        std::vector<std::string> expected;
        for (const auto& line : c.log) {
            expected.push_back("24 5 " + line);
        }
        EXPECT_EQ(board.log(), expected);
    }
}

TEST(FilterConfig, Files)
{
    TulBoard board;
    FilterLists lists;
    // Two entries on separate lines, one named and one wildcard, to show that a file read from the
    // board's root ends up in the same lists as text given directly.
    board.write("/etc/conf/test.conf", "[ Net:{ MAC,IP* }]\n[ *:{ UUID }]\n");
    EXPECT_EQ(bmc::scrubfirm::parseFilterFile("/etc/conf/test.conf", lists), 0);
    EXPECT_EQ(dump(lists.exclusionEntries), Entries{"Net: [IP*] [MAC]"});
    EXPECT_EQ(dump(lists.wildcardEntries), Entries{"*: [UUID]"});

    FilterLists none;
    EXPECT_EQ(bmc::scrubfirm::parseFilterFile("/etc/conf/missing.conf", none), -1);
    // Read straight after the call, before another library call can change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(board.log().back(), "24 5 Configuration file not opened: /etc/conf/missing.conf - "
                                  "error: No such file or directory");
}

// Running out of memory has a result of its own, 5, apart from the -1 for a missing file or an
// unclosed entry.
TEST(FilterConfig, AFileTooLargeToHoldGives5)
{
#if defined(__SANITIZE_ADDRESS__) || defined(SCRUBFIRM_TEST_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing";
#else
    TulBoard board;
    // Creates the file under the board's root; it is opened again below by its real path because
    // ftruncate needs a descriptor. The size set there is 2 to the 43rd bytes, 8 TiB.
    board.write("/etc/conf/huge.conf", "");
    const int fd = ::open(board.at("/etc/conf/huge.conf").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Sparse: no disk space, but no memory holds it either.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 43), 0);
    ::close(fd);
    FilterLists lists;
    EXPECT_EQ(bmc::scrubfirm::parseFilterFile("/etc/conf/huge.conf", lists), 5);
    EXPECT_EQ(errno, ENOMEM);
#endif
}

} // namespace
