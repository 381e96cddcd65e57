#pragma once

// A board root of the fuzz target's own, removed when the process ends,
// whose logger keeps every message to itself: the targets log on every
// input and must leave nothing behind.

#include "fuzz_input.hpp"
#include "tulclient_sim.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bmc::scrubfirm::fuzzing {

class QuietBoard
{
public:
    QuietBoard()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/scrubfirm-fuzz-XXXXXX";
        fuzz::check(::mkdtemp(tmpl.data()) != nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/run/bmcsim/tul");
        std::ofstream(root_ + "/run/bmcsim/tul/service.json") << R"({"log_level": 0})";
        ::setenv("BMC_SYSROOT", root_.c_str(), 1);
        tul_sim_reset();
    }
    ~QuietBoard()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    QuietBoard(const QuietBoard&) = delete;
    QuietBoard& operator=(const QuietBoard&) = delete;

private:
    std::string root_;
};

inline void quiet()
{
    static QuietBoard board;
}

} // namespace bmc::scrubfirm::fuzzing
