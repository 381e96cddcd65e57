// Fuzz target: baylink_tool's command line, one argument per NUL-separated
// piece of the input, parsed by argp as the program does (without argp's
// messages, exits and help). An accepted command line gives arguments the
// workers and the report can use: 0 to 16 threads.

#include "baylink.hpp"
#include "fuzz_input.hpp"

#include <argp.h>
#include <string>
#include <vector>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words{"baylink_tool"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    bmc::baylink::Arguments args;
    const int rc = bmc::baylink::parseArguments(static_cast<int>(words.size()), argv.data(), args,
                                                ARGP_NO_EXIT | ARGP_NO_ERRS | ARGP_NO_HELP);
    if (rc == 0) {
        check(args.threads >= 0 && args.threads <= bmc::baylink::maxThreads);
        check(args.mutex == 0 || args.mutex == 1);
    }
    return 0;
}
