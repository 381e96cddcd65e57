// Fuzz target: the printers of a response, its status, completion code,
// length and data as the link gives them. Both styles show every byte of
// the length, and only those, the last without a separator after it; a
// failed request shows the status alone.

#include "fuzz_input.hpp"
#include "sidebus_print.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using bmc::fuzz::check;

namespace {

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

void checkShown(const std::string& text, const bmc::sidebus_tool::Response& r)
{
    if (r.status != 0) {
        check(text.find("\nIPMB request/response failed : 0x") == 0);
        check(text.find("Response") == std::string::npos);
        return;
    }
    const std::string data = ", Response Data :";
    const std::size_t at = text.find(data);
    check((at != std::string::npos) == (r.length != 0));
    if (at == std::string::npos) {
        return;
    }
    std::string items = text.substr(at + data.size());
    check(!items.empty() && items.back() == '\n');
    items.pop_back();
    check(count(items, "0x") == r.length);
    check(count(items, ", ") == r.length - 1u);
    check(items.size() < 2 || items.compare(items.size() - 2, 2, ", ") != 0);
    // The last item is the last byte.
    char last[8];
    std::snprintf(last, sizeof last, "0x%x", r.data[r.length - 1]);
    check(items.compare(items.size() - std::string(last).size(), std::string::npos, last) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzz::Input in(data, size);
    bmc::sidebus_tool::Response r;
    r.status = in.value<int>();
    r.completionCode = in.byte();
    r.length = in.byte();
    const auto bytes = in.bytes(sizeof r.data);
    std::copy(bytes.begin(), bytes.end(), r.data);

    std::ostringstream stream;
    bmc::sidebus_tool::printResponse(stream, r);
    checkShown(stream.str(), r);

    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    check(out != nullptr);
    bmc::sidebus_tool::printResponse(out, r);
    std::fclose(out);
    const std::string printed(text, length);
    std::free(text);
    checkShown(printed, r);
    return 0;
}
