// The pin map's load, as the first pin operation of a daemon makes it, on
// the sample board's pin-mapping file, against the plain way of reading the
// same file: a JSON document tree of the whole text (the baseline).
//
//   pinmap_load [--baseline] [BOARD_ROOT]
//
// Prints what the load left on the heap (mallinfo2: in use, free) and the
// process's VmRSS. Run under callgrind for the instructions:
//
//   valgrind --tool=callgrind build/bench/pinmap/pinmap_load sim/board/root
//   bench/callgrind_calls.py callgrind.out.N cpld_pin_number_mapping
//   valgrind --tool=callgrind build/bench/pinmap/pinmap_load --baseline sim/board/root
//   bench/callgrind_calls.py callgrind.out.N '(anonymous namespace)::documentTree'

#include "pinmap/pinmap.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

long vmRssKb()
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// The baseline: the whole file as a document tree, kept while the
// entries are walked, as a reader without its own tables would.
__attribute__((noinline)) std::size_t documentTree(const std::string& path)
{
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json document = nlohmann::json::parse(text.str());
    return document.size();
}

} // namespace

int main(int argc, char** argv)
{
    bool baseline = false;
    std::string root = "sim/board/root";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--baseline") == 0) {
            baseline = true;
        } else {
            root = argv[i];
        }
    }
    std::size_t entries = 0;
    if (baseline) {
        entries = documentTree(root + "/usr/share/libpinmap/configurations/pin-mapping.json");
    } else {
        ::setenv("BMC_SYSROOT", root.c_str(), 1);
        // The first pin operation loads and numbers the map.
        cpld_pin_number_mapping();
        entries = pin_channel_mapping.size();
    }
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("%s: %zu entries, heap in use %zu B, free %zu B, VmRSS %ld kB\n",
                baseline ? "document tree" : "pin map", entries, heap.uordblks, heap.fordblks,
                vmRssKb());
    return entries == 0 ? 1 : 0;
}
