// Fuzz target: the job tools' command-line words. The input is split at
// its first zero byte into a word and a text; the word is matched against
// the command words and checked as a version identifier, the text is read
// as a percentage or status number.

#include "fuzz_input.hpp"
#include "jobtool/jobtool.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

using bmc::fuzz::check;

namespace {

bool lowerEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        const auto fold = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
        };
        if (fold(x) != fold(y)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string word = input.substr(0, cut);
    const std::string text = cut < input.size() ? input.substr(cut + 1) : std::string();

    for (const char* command : {"startUpdate", "updateStatus", "getJobStatus"}) {
        check(bmc::jobtool::commandIs(word, command) == lowerEqual(word, command));
    }

    if (bmc::jobtool::validVersionId(word)) {
        check(!word.empty() && word.size() <= bmc::jobtool::maxVersionIdLength);
        const std::string path = bmc::jobtool::softwareObjectPath(word);
        check(path == std::string("/xyz/openbmc_project/software/") + word);
        check(path.find("..") == std::string::npos);
        check(std::count(path.begin(), path.end(), '/') == 4);
    } else {
        bool threw = false;
        try {
            bmc::jobtool::softwareObjectPath(word);
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        check(threw);
    }

    try {
        const int value = bmc::jobtool::toInt(text);
        // Only a sign and digits, and their value.
        const std::size_t digits = text.find_first_not_of("+-");
        check(digits <= 1 && digits < text.size());
        check(text.find_first_not_of("0123456789", digits) == std::string::npos);
        check(std::stoll(text) == value);
    } catch (const std::invalid_argument&) {
        const std::size_t digits = text.find_first_not_of("+-");
        check(text.empty() || digits > 1 || digits == std::string::npos ||
              text.find_first_not_of("0123456789", digits) != std::string::npos);
    } catch (const std::out_of_range&) {
        check(text.size() >= 10);
    }
    return 0;
}
