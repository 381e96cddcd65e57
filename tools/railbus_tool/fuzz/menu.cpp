// Fuzz target: the menu over the bytes of standard input. Whatever the
// answers, the menu ends (at Exit or at the end of the input) with the
// completion line of Exit, and leaves no debug marker behind.

#include "fuzz_input.hpp"
#include "railbus.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using bmc::fuzz::check;

namespace {

// A board of the fuzzer's own: the stand-ins keep their state under it,
// and it goes when the fuzzer ends.
struct Board
{
    Board()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "railbus-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root = pattern;
        std::filesystem::create_directories(root + "/var/run");
        ::setenv("BMC_SYSROOT", root.c_str(), 1);
        ::setenv("BMC_TIME_SCALE", "0.001", 1);
    }
    ~Board()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Board board;
    const std::string& root = board.root;
    std::filesystem::remove(root + "/run/bmcsim/power/calls.jsonl");

    std::string input(reinterpret_cast<const char*>(data), size);
    std::FILE* in = ::fmemopen(input.data(), input.size() > 0 ? input.size() : 1, "r");
    if (input.empty() && in != nullptr) {
        std::fgetc(in); // an empty input: at its end at once
    }
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    check(in != nullptr && out != nullptr);
    {
        bmc::railbus::Tool tool(in, out);
        tool.menu();
        check(!std::filesystem::exists(tool.markerPath()));
    }
    std::fclose(in);
    std::fclose(out);
    const std::string output(text, length);
    std::free(text);
    const std::string last = "\n\nCompleted last cmd option 100\n";
    check(output.size() >= last.size() &&
          output.compare(output.size() - last.size(), last.size(), last) == 0);
    return 0;
}
