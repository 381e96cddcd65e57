// The window's date of an unblock request, as the caller sends it.

#include "fuzz_input.hpp"
#include "servicegate.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::tm when{};
    if (!bmc::servicegate::readWindowDate(text, "23-00-01", when)) {
        return 0;
    }
    // Only YYYY-MM-DD of a real date is read, and read as it is written.
    bmc::fuzz::check(text.size() == 10);
    bmc::fuzz::check(when.tm_hour == 23 && when.tm_min == 0 && when.tm_sec == 1);
    std::tm copy = when;
    const time_t t = ::timegm(&copy);
    std::tm back{};
    bmc::fuzz::check(::gmtime_r(&t, &back) != nullptr);
    bmc::fuzz::check(back.tm_year == when.tm_year && back.tm_mon == when.tm_mon &&
                     back.tm_mday == when.tm_mday);
    char again[16];
    bmc::fuzz::check(std::strftime(again, sizeof again, "%Y-%m-%d", &when) == 10);
    bmc::fuzz::check(text == again);
    return 0;
}
