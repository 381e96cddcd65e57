#pragma once

// Reading D-Bus variants into a closed set of C++ types.

#include <map>
#include <optional>
#include <sdbus-c++/Types.h>
#include <string>
#include <variant>
#include <vector>

namespace bmc::dbus {

template <typename V>
struct VariantOf;

template <typename... Ts>
struct VariantOf<std::variant<Ts...>>
{
    // The alternative whose D-Bus signature matches the variant's content,
    // or nothing when none does.
    static std::optional<std::variant<Ts...>> from(const sdbus::Variant& v)
    {
        std::optional<std::variant<Ts...>> out;
        (void)((v.containsValueOfType<Ts>() ? (out.emplace(v.get<Ts>()), true) : false) || ...);
        return out;
    }
};

template <typename V>
std::optional<V> fromVariant(const sdbus::Variant& v)
{
    return VariantOf<V>::from(v);
}

// A property dictionary read into V; entries of other types are left out
// and their names returned in `skipped` when given.
template <typename V>
std::map<std::string, V> fromVariantMap(const std::map<std::string, sdbus::Variant>& in,
                                        std::vector<std::string>* skipped = nullptr)
{
    std::map<std::string, V> out;
    for (const auto& [key, value] : in) {
        if (auto v = fromVariant<V>(value)) {
            out.emplace(key, std::move(*v));
        } else if (skipped != nullptr) {
            skipped->push_back(key);
        }
    }
    return out;
}

// One typed entry of a property dictionary.
template <typename T>
std::optional<T> get(const std::map<std::string, sdbus::Variant>& in, const std::string& key)
{
    auto it = in.find(key);
    if (it == in.end() || !it->second.template containsValueOfType<T>()) {
        return std::nullopt;
    }
    return it->second.template get<T>();
}

} // namespace bmc::dbus
