// The file name and server of a TFTP transfer, as the caller sends them.

#include "fuzz_input.hpp"
#include "servicegate.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using bmc::servicegate::TftpArguments;
    bmc::fuzz::Input in(data, size);
    const std::string name = in.text(96);
    const std::string server = in.rest();
    std::string cleaned;
    const auto result = bmc::servicegate::checkTftpArguments(name, server, cleaned);
    if (result == TftpArguments::empty) {
        bmc::fuzz::check(server.empty() || name.find_first_not_of("/.") == std::string::npos);
        return 0;
    }
    if (result == TftpArguments::invalid) {
        return 0;
    }
    // A plain name of the transfer directory: no directory, no hidden file,
    // nothing a program takes for an option.
    bmc::fuzz::check(!cleaned.empty() && cleaned.size() <= bmc::servicegate::maxTftpName);
    bmc::fuzz::check(cleaned.front() != '.' && cleaned.front() != '-');
    bmc::fuzz::check(std::all_of(cleaned.begin(), cleaned.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    }));
    // The cleaned name is the name with "/" and its leading dots taken out.
    std::string expected;
    std::copy_if(name.begin(), name.end(), std::back_inserter(expected),
                 [](char c) { return c != '/'; });
    expected.erase(0, expected.find_first_not_of('.'));
    bmc::fuzz::check(cleaned == expected);
    // A server is one word that is no option.
    bmc::fuzz::check(!server.empty() && server.front() != '-');
    bmc::fuzz::check(std::none_of(server.begin(), server.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\0';
    }));
    return 0;
}
