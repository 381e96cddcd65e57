/*
 * Reads two environment variables afresh on every call and applies them, one as a prefix for
 * absolute paths, the other as a factor for durations. Nothing is cached, so a change to the
 * environment counts from the next call on. rooted() builds on sysroot() and scaled() on
 * timeScale(), while simulated() applies sysroot()'s rule to the raw text without building a
 * string.
 */
#include "boardroot/boardroot.hpp"

#include <cmath>
#include <cstdlib>

namespace bmc {

std::string sysroot()
{
    const char* root = std::getenv("BMC_SYSROOT");
    if (root == nullptr) {
        return {};
    }
    std::string_view r{root};
    while (!r.empty() && r.back() == '/') {
        r.remove_suffix(1);
    }
    return std::string{r};
}

std::string rooted(std::string_view path)
{
    if (path.empty() || path.front() != '/') {
        return std::string{path};
    }
    std::string root = sysroot();
    root.append(path);
    return root;
}

bool simulated()
{
    // What sysroot() gives is not empty: something other than slashes.
    const char* root = std::getenv("BMC_SYSROOT");
    if (root == nullptr) {
        return false;
    }
    while (*root == '/') {
        ++root;
    }
    return *root != '\0';
}

double timeScale()
{
    const char* text = std::getenv("BMC_TIME_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    double scale = std::strtod(text, &end);
    // No digits at all, trailing text as in "0.5x", and "nan" or "inf" each fall back to 1.
    if (end == text || *end != '\0' || !std::isfinite(scale) || scale <= 0.0) {
        return 1.0;
    }
    return scale;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d)
{
    const double scale = timeScale();
    if (scale == 1.0) {
        return d;
    }
    const long double ns = static_cast<long double>(d.count()) * scale;
    constexpr auto limit = static_cast<long double>(std::chrono::nanoseconds::max().count());
    // Checked before llround, whose result is unspecified out of range: 1 s at 1e300 becomes
    // nanoseconds::max().
    if (ns >= limit) {
        return std::chrono::nanoseconds::max();
    }
    if (ns <= -limit) {
        return std::chrono::nanoseconds::min();
    }
    return std::chrono::nanoseconds{static_cast<std::chrono::nanoseconds::rep>(std::llround(ns))};
}

} // namespace bmc
