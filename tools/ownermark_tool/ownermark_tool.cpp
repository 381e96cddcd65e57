/*
 * Reads the raw FRU image or sets the asset tag, as the last -r or -w on the command line asks.
 * parseAndAct() first scans all the options and only then makes the one library call, so a bad
 * option stops the tool before anything is read or written. run() wraps it to turn a standard
 * exception into a message and exit status 1.
 */
#include "ownermark_tool.hpp"

#include "ownermark.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <unistd.h>

namespace bmc::ownermark_tool {

namespace {

constexpr const char* version = "2.1.0";
constexpr int defaultReadLength = 512;

enum class Mode
{
    none,
    read,
    write,
};

// The text ends with a newline in both cases, as ctime_r puts one there itself.
std::string now()
{
    const std::time_t t = std::time(nullptr);
    char text[64] = "";
    if (::ctime_r(&t, text) == nullptr) {
        return "\n";
    }
    return text;
}

void usage(const char* program)
{
    std::printf("BMC Asset Tag Tool v%s %s", version, now().c_str());
    std::printf("Usage: %s [Options]\n", program);
    std::printf("list of supported options\n");
    std::printf("  -r : to read asseet tag\n");
    std::printf("  -w AssetTag : to set asset tag (7 character combination of letters and "
                "alphabets)\n");
    std::printf("\nFor example: Read Asset Tag \n");
    std::printf("  %s -r  512\n", program);
    std::printf("\nFor example: Set Asset Tag 1234567 \n");
    std::printf("  %s -w 1234567\n", program);
}

bool isHelp(const char* argument)
{
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
           std::strcmp(argument, "-help") == 0;
}

int parseAndAct(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "ownermark_tool";
    if (argc < 2 || isHelp(argv[1])) {
        usage(program);
        return 0;
    }
    std::printf("\nBMC Asset Tag Tool v%s %s\n", version, now().c_str());
    std::fflush(stdout); // before the option parser's complaints on standard error

    Mode mode = Mode::none;
    int length = 0;
    const char* tag = nullptr;
    int option;
    while ((option = ::getopt(argc, argv, "w:r:")) != -1) {
        switch (option) {
            case 'r':
                mode = Mode::read;
                // An argument that does not begin with a number gives 0, which the read below
                // replaces by defaultReadLength; "-r 0" therefore also asks for 512 bytes.
                length = leadingNumber(optarg);
                break;
            case 'w':
                mode = Mode::write;
                tag = optarg;
                std::printf("Input Asset Tag %s\n", tag);
                break;
            default:
                std::printf("\nOption not supported\n");
                return 1;
        }
    }

    int status = 0;
    switch (mode) {
        case Mode::read:
            if (readRAWFru(length != 0 ? length : defaultReadLength) != 0) {
                std::fprintf(stderr, "\nunable to read baseboard fru \n");
                status = 1;
            }
            break;
        case Mode::write:
            // The library's own result becomes the exit status, with 0 for success.
            status = updateAssetTag(tag);
            if (status != 0) {
                std::fprintf(stderr, "\nunable to set assettag \n");
            } else {
                std::fprintf(stderr, "\nAssettag Set Successfully\n");
            }
            break;
        // No option was given, only plain words.
        case Mode::none:
            std::printf("\nOption not supported\n");
            return 1;
    }
    std::printf("\n");
    return status;
}

} // namespace

int leadingNumber(const char* text)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // strtoll leaves end at the start when it found no digits. Text after the number is ignored,
    // so "12abc" gives 12.
    if (end == text) {
        return 0;
    }
    // Covers numbers beyond int and beyond long long alike: 3000000000 is caught by the
    // comparison, and a 30-digit number comes back as LLONG_MAX with ERANGE. Both give INT_MAX.
    if (value > INT_MAX || (errno == ERANGE && value > 0)) {
        return INT_MAX;
    }
    if (value < INT_MIN || (errno == ERANGE && value < 0)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int run(int argc, char** argv)
{
    try {
        return parseAndAct(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception Type:%s\n", e.what());
        return 1;
    }
}

} // namespace bmc::ownermark_tool
