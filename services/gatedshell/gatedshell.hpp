#pragma once

// gatedshell: a restricted shell for service access. Whatever the user types
// is run as the arguments of the IPMI tool; a few words are its own: "exit"
// leaves, "obmc-console-client" starts the console client, "shell" does
// nothing, "rootshellash" asks the certificate library for that debug
// capability.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bmc::gatedshell {

inline constexpr const char* ipmitool = "/usr/bin/ipmitool";
inline constexpr const char* consoleClient = "/usr/bin/obmc-console-client";
inline constexpr const char* capability = "rootshellash";
inline constexpr const char* prompt = "ipmitool> ";
// A line holds at most 1023 characters (a buffer of 1024 with its end).
inline constexpr std::size_t maxLine = 1023;
// The IPMI tool's argument vector has 64 slots: the program, 62 words and
// the end.
inline constexpr std::size_t maxWords = 62;

// `line` up to its first NUL (Ctrl-@ typed at the prompt): a NUL ends the
// line as it ends every argument of a program started.
std::string_view lineBeforeNul(std::string_view line);

// The words of `line` before its first NUL, separated by runs of space,
// newline and tab; nothing when there are more than maxWords. No word holds
// a NUL, so a program started with them sees each word whole.
std::optional<std::vector<std::string>> splitLine(std::string_view line);

// Whether the IPMI tool's option `letter` takes an argument (its getopt
// table: -I interface, -H host, -U user, -P password, ...).
bool optionTakesArgument(char letter);

// The index of the command word, the first word that is neither an option
// of the IPMI tool nor an option's argument (as the tool's getopt reads
// them: clustered flags, an argument attached or in the next word, "--"
// ending the options); nothing when there is none.
std::optional<std::size_t> commandWord(const std::vector<std::string>& words);

enum class Action
{
    ipmitool,   // run the IPMI tool with the words
    nothing,    // "shell": run nothing
    exit,       // leave the shell
    console,    // run the console client alone
    capability, // ask for the debug capability
};
// What the command word asks for (exact, case-sensitive); the IPMI tool when
// it is none of the shell's own.
Action decide(const std::vector<std::string>& words);

enum class Read
{
    line,    // a line (without its newline) is in `line`
    tooLong, // a line of more than maxLine characters was read and dropped
    end,     // the input ended (or failed) before a line began
};
Read readLine(std::FILE* in, std::string& line);

class Shell
{
public:
    explicit Shell(std::FILE* out = stdout);

    // The interactive loop: prompt, read, split, dispatch, until "exit" or
    // the end of the input. Exit status 0.
    int interactive(std::FILE* in);
    // One command line: its status, that of the program it ran (128 + the
    // signal that ended it, 127 when it could not be run), 1 for a refused
    // capability, a refused "shell" or a refused line, else 0.
    int once(const std::string& command);

private:
    struct Outcome
    {
        bool leave = false;
        int status = 0;
    };
    Outcome dispatch(const std::vector<std::string>& words);
    int run(const std::vector<std::string>& argv);
    int invokeCapability();

    std::FILE* out_;
};

} // namespace bmc::gatedshell
