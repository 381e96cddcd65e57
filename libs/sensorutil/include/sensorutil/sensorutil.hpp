#pragma once

// Small pieces shared by the sensor frameworks.

#include <string>
#include <string_view>

namespace bmc::sensorutil {

// `name` with every run of one or more characters outside [a-zA-Z0-9_/]
// replaced by a single "_".
std::string escapeName(std::string_view name);

// `name` with every space replaced by "_", one for one.
std::string underscoreSpaces(std::string name);

// Everything of `path` before its last element: "/a/b/c" gives "/a/b",
// "/a" gives "/", a path without "/" gives "".
std::string parentPath(std::string_view path);

// Sets a flag for the length of a scope, also when the scope is left by an
// exception.
class FlagScope
{
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

} // namespace bmc::sensorutil
