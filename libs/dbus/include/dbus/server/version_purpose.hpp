#pragma once

// The purposes a software version may serve, as the interface
// xyz.openbmc_project.Software.Version names them. Header only and without
// dependencies, so that the image-validation library takes the same
// enumeration as the Version server class.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sdbusplus::xyz::openbmc_project::Software::server {

enum class VersionPurpose
{
    Unknown,
    Other,
    System,
    BMC,
    Host,
    PSU,
    CPLD,
    VR,
    FPGA,
    PELMA,
};

namespace purpose_text {

inline constexpr std::string_view prefix = "xyz.openbmc_project.Software.Version.VersionPurpose";
inline constexpr std::array<std::string_view, 10> names{
    "Unknown", "Other", "System", "BMC", "Host", "PSU", "CPLD", "VR", "FPGA", "PELMA"};

} // namespace purpose_text

// "xyz.openbmc_project.Software.Version.VersionPurpose.<Name>"; a value
// outside the enumeration reads as Unknown's text.
inline std::string convertVersionPurposeToString(VersionPurpose value)
{
    auto index = static_cast<std::size_t>(value);
    if (index >= purpose_text::names.size()) {
        index = 0;
    }
    std::string text(purpose_text::prefix);
    text += '.';
    text += purpose_text::names[index];
    return text;
}

// The value whose text is exactly `text`, nothing for any other text.
inline std::optional<VersionPurpose> convertStringToVersionPurpose(std::string_view text)
{
    const auto& prefix = purpose_text::prefix;
    if (text.size() <= prefix.size() + 1 || !text.starts_with(prefix) ||
        text[prefix.size()] != '.') {
        return std::nullopt;
    }
    const std::string_view name = text.substr(prefix.size() + 1);
    for (std::size_t i = 0; i < purpose_text::names.size(); ++i) {
        if (name == purpose_text::names[i]) {
            return static_cast<VersionPurpose>(i);
        }
    }
    return std::nullopt;
}

} // namespace sdbusplus::xyz::openbmc_project::Software::server
