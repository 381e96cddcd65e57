#include "sensorutil/sensorutil.hpp"

namespace bmc::sensorutil {

namespace {

bool allowedInName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/';
}

} // namespace

std::string escapeName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    bool inRun = false;
    for (const char c : name) {
        if (allowedInName(c)) {
            out.push_back(c);
            inRun = false;
        } else if (!inRun) {
            out.push_back('_');
            inRun = true;
        }
    }
    return out;
}

std::string underscoreSpaces(std::string name)
{
    for (char& c : name) {
        if (c == ' ') {
            c = '_';
        }
    }
    return name;
}

std::string parentPath(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return "/";
    }
    return std::string{path.substr(0, slash)};
}

} // namespace bmc::sensorutil
