/*
 * Turns one command line into one call on the pin library and a printed result. run() answers help
 * and the listings from the first argument alone; otherwise it scans the options, collects an
 * action, a name and a data value, and hands them to act(). The listings come from the name table
 * compiled into the tool, while reads, writes and events go through the BMC_ calls. The seconds of
 * -t are not passed to act(): they sit in waitSeconds, where the hold callback finds them too.
 */
#include "linetester.hpp"

#include "cpld_name_table.hpp"
#include "pinmap/pinmap.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace bmc::linetester {

namespace {

constexpr const char* version = "1.0.0";
constexpr const char* optionString = "r:w:e:d:t:R:W:A:";

// The tool's copy of the CPLD name table, row for row the library's, seen
// as its two tables: the pin table ("start", the pins, "MM_ZERO_BIT",
// "MM_ONE_BIT", "end"; a pin's number is its row) and the group table
// ("start", the groups, "end"; a group's number is 1766 plus its row).
constexpr int pinRows = 1766;
// Row 0 is "start" and rows 1763 to 1765 are the two MM_ entries and "end", so the pins are rows 1
// to 1762.
constexpr int listedPins = 1762;
constexpr int groupRows = 132;
// "start" and "end" take the other two rows, so the groups carry the numbers 1767 to 1896.
constexpr int listedGroups = 130;
constexpr int groupBase = pinRows;
// Both checks stop the build when the library's table changes size or its first group moves, since
// the listings index the table by these constants.
static_assert(pinmap::cpldNameRows == pinRows + groupRows);
static_assert(pinmap::firstGroupRow == groupBase + 1);

const char (*const pinTable)[pinmap::cpldNameWidth] = cpld_name_table;
// Points at the "start" row of the second table, so that groupTable[1] is the first group, just as
// pinTable[1] is the first pin.
const char (*const groupTable)[pinmap::cpldNameWidth] = cpld_name_table + groupBase;

constexpr int pinValueMax = 255;
constexpr int groupValueMax = 65535;

// How long the hold callback keeps a written GPIO line, and how long the
// event wait lasts: the seconds of -t, as the engineer asked for them.
std::atomic<int> waitSeconds{0};

enum class Action
{
    none,
    readPin,
    writePin,
    waitEvent,
    readGroup,
    writeGroup,
    readPinData,
};

// ctime_r ends its text with a newline and the fallback returns one too, so the banners break
// their line either way.
std::string now()
{
    const std::time_t t = std::time(nullptr);
    char text[64] = "";
    if (::ctime_r(&t, text) == nullptr) {
        return "\n";
    }
    return text;
}

// Zero returns at once, which is what a command without -t gets.
void sleepSeconds(int seconds)
{
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

// The callback given to BMC_WriteToPin. Its argument goes unused, as the time comes from
// waitSeconds.
void holdLine(void*)
{
    sleepSeconds(waitSeconds.load());
}

// The text has no line end, so without the flush it could stay in the buffer while the tool sleeps
// out its wait.
void onEvent(int pin, int edge)
{
    std::printf("Handling GPIO/CPLD interrupt on pin %d Event %ld", pin, static_cast<long>(edge));
    std::fflush(stdout);
}

void usage(const char* program)
{
    std::printf("BMC PIN Test Tool v%s %s", version, now().c_str());
    std::printf("Usage: %s [Options]\n", program);
    std::printf("list of supported options\n");
    std::printf("  -u [ display all parsed data of json file] \n");
    std::printf("  -p [ display all possible CPLD pins ] \n");
    std::printf("  -g [ display all possible CPLD groups]\n");
    std::printf("  -r [pin_name]: read the pin status \n");
    std::printf("  -R [group_name]: read the group status \n");
    std::printf("  -w [pin_name] -d [data (0, 1 or a byte)] -t ts: write to pin state for time ts "
                "(seconds)\n");
    std::printf("  -W [group_name] -d [data (max 2 bytes): write to group state ]\n");
    std::printf("  -e [pin_name] -t [ts]:wait for an interrupt on pin for time ts\n");
    std::printf("  -A [pin_name] Read the Pin Data\n");
    std::printf("\nFor example: Read from pin PSU1_PRES_N \n");
    std::printf("  %s -r PSU1_PRES_N\n", program);
    std::printf("\nFor example: Read from group PSU_PRES_N \n");
    std::printf("  %s -R PSU_PRES_N\n", program);
    std::printf("\nFor example: Set pin PSU1_PRES_N state \n");
    std::printf("  %s -w PSU1_PRES_N -d 1 -t 100 \n", program);
    std::printf("\nFor example: Write to group PSU_PRES_N \n");
    std::printf("  %s -W PSU_PRES_N -d 3 \n", program);
    std::printf("\nFor example: Clear pin PSU1_PRES_N state \n");
    std::printf("  %s -w PSU1_PRES_N -d 0\n", program);
    std::printf("\nFor example: Wait for event on pin PSU1_PRES_N. Max wait time is 10\n");
    std::printf("  %s -e PSU1_PRES_N -t 10 \n", program);
    std::printf("\nFor example: Read pin data from pin_name PSU_PRES_N \n");
    std::printf("  %s -A PSU1_PRES_N\n", program);
}

void listPins()
{
    std::printf("CPLD PIN Index \n");
    for (int row = 1; row <= listedPins; ++row) {
        std::printf("%-45s pin-num %d\n", pinTable[row], row);
    }
}

void listGroups()
{
    std::printf("CPLD PIN Index \n");
    for (int row = 1; row <= listedGroups; ++row) {
        std::printf("%-32s pin-num %d\n", groupTable[row], groupBase + row);
    }
}

bool isHelp(const char* argument)
{
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
           std::strcmp(argument, "-help") == 0;
}

// The data value in [0, max], or false after saying why not.
bool dataInRange(int data, int max, const char* what)
{
    if (data < 0 || data > max) {
        std::printf("-d %d: a %s value is 0 to %d\n", data, what, max);
        return false;
    }
    return true;
}

// Runs the action: its exit status (1 for a failed access or a refused
// value, the registration result for the event wait).
int act(Action action, const char* name, int data)
{
    switch (action) {
        case Action::readPin: {
            const int v = BMC_ReadPin(name);
            // Only negative results are failures; zero is an ordinary pin level.
            if (v < 0) {
                std::printf("%s pin read failed %d\n", name, v);
                return 1;
            }
            std::printf("%s pin value is %d\n", name, v);
            return 0;
        }
        case Action::writePin: {
            // The check comes before the mask so that the mask never changes a value: 256 is
            // refused here, whereas 256 & 0xFF would write 0.
            if (!dataInRange(data, pinValueMax, "pin")) {
                return 1;
            }
            const int rc = BMC_WriteToPin(name, data & 0xFF, holdLine);
            if (rc < 0) {
                std::printf("%s pin write failed %d\n", name, rc);
                return 1;
            }
            std::printf("%s pin is written a value %d\n", name, data);
            return 0;
        }
        case Action::waitEvent: {
            const int rc = BMC_RegisterPinEvent(name, onEvent);
            // The sleep keeps the process alive for events to reach onEvent. A failed registration
            // skips it, and its negative result becomes the exit status.
            if (rc >= 0) {
                sleepSeconds(waitSeconds.load());
            }
            return rc;
        }
        case Action::readGroup: {
            const int v = BMC_ReadGroup(name);
            if (v < 0) {
                std::printf("%s group read failed %d \n", name, v);
                return 1;
            }
            std::printf("%s group read value is %d \n", name, v);
            return 0;
        }
        case Action::writeGroup: {
            // The limit is two bytes here: 65535 passes and 65536 is refused, so the mask below
            // leaves the value as it is.
            if (!dataInRange(data, groupValueMax, "group")) {
                return 1;
            }
            const int rc = BMC_WriteToGroup(name, data & 0xFFFF);
            if (rc < 0) {
                std::printf("%s group write failed %d\n", name, rc);
                return 1;
            }
            std::printf("%s group is written a value %d\n", name, data);
            return 0;
        }
        case Action::readPinData: {
            uint8_t byte = 0;
            // The library reports a failed read with a non-zero result.
            const int rc = BMC_ReadPin_Data(name, &byte);
            if (rc != 0) {
                std::printf("%s pin read failed %d\n", name, rc);
                return 1;
            }
            std::printf("%s read_pin_data is %d\n", name, byte);
            return 0;
        }
        // run() turns this case away before it calls act().
        case Action::none:
            break;
    }
    return 1;
}

} // namespace

// Checks the shape itself, because strtoll would also take leading blanks and stop quietly at
// trailing text. "+5" gives 5 and "-7" gives -7, while "", "-", " 5" and "5s" give nothing.
std::optional<int> parseDecimal(std::string_view text)
{
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // strtoll needs a terminated string, which a string_view does not promise.
    const std::string digits(text);
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number. 2147483648 fits a long long and is caught by the INT_MAX comparison
    // instead.
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

int run(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "linetester";
    if (argc < 2 || isHelp(argv[1])) {
        usage(program);
        return 0;
    }
    // These three work only as the first argument. They are not in optionString, so getopt refuses
    // them further along.
    if (std::strcmp(argv[1], "-u") == 0) {
        displayGPIOChannelFile();
        return 0;
    }
    if (std::strcmp(argv[1], "-p") == 0) {
        listPins();
        return 0;
    }
    if (std::strcmp(argv[1], "-g") == 0) {
        listGroups();
        return 0;
    }

    std::printf("\nBMC Pin Test Tool v%s %s\n", version, now().c_str());
    std::fflush(stdout); // before getopt's complaints on standard error

    // A later action option replaces an earlier one together with its name: -r X -w Y only writes
    // Y. Without -d the data stays 0, so a bare -w writes 0.
    Action action = Action::none;
    const char* name = nullptr;
    int data = 0;
    int option;
    while ((option = ::getopt(argc, argv, optionString)) != -1) {
        switch (option) {
            case 'r':
                action = Action::readPin;
                name = optarg;
                break;
            case 'w':
                action = Action::writePin;
                name = optarg;
                break;
            case 'e':
                action = Action::waitEvent;
                name = optarg;
                break;
            case 'R':
                action = Action::readGroup;
                name = optarg;
                break;
            case 'W':
                action = Action::writeGroup;
                name = optarg;
                break;
            case 'A':
                action = Action::readPinData;
                name = optarg;
                break;
            case 'd': {
                // getopt hands over the next word even when it begins with a minus, so "-d -1"
                // parses to -1 here and is refused by the range check in act().
                const auto value = parseDecimal(optarg);
                if (!value) {
                    std::printf("-d %s: not a whole decimal number\n", optarg);
                    return 1;
                }
                data = *value;
                break;
            }
            case 't': {
                const auto value = parseDecimal(optarg);
                if (!value) {
                    std::printf("-t %s: not a whole decimal number\n", optarg);
                    return 1;
                }
                if (*value < 0) {
                    std::printf("-t %d: the wait time cannot be negative\n", *value);
                    return 1;
                }
                // Stored during the scan, before act() runs, so -t may stand before or after the
                // action option.
                waitSeconds = *value;
                break;
            }
            // getopt gives '?' for an unknown letter and for an option without its argument, after
            // its own message on standard error.
            default:
                std::printf("\nOption not supported\n");
                return 1;
        }
    }
    // Reached when the line holds only -d, -t or plain words, which getopt does not report as
    // errors.
    if (action == Action::none) {
        std::printf("\nOption not supported\n");
        return 1;
    }
    // For a read or a write this is 0 or 1; for -e it is whatever the registration returned.
    const int status = act(action, name, data);
    std::printf("\n");
    return status;
}

} // namespace bmc::linetester
