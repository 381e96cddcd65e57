// Fuzz target: the job id file, as the update check reads it after a
// controller restart. A job id is taken only whole (1 to 31 characters, no
// control character): never cut to another job's, so that no report names
// a job that was not the update's. Any job id in the file counts as a job
// pending.

#include "completion.hpp"
#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "update_state.hpp"

#include <cstring>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzzing::writeBoardFile(bmc::gateflash_bridge::jobIdFile, data, size);
    const int running = bmc::gateflash_bridge::check_if_job_is_running();
    const int rc = bmc::gateflash_bridge::populate_global_response();

    // The first line, up to its line end or zero byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find_first_of(std::string("\n\0", 2)));
    check(running == (text.empty() ? 0 : 1));
    const std::string held = bmc::gateflash_bridge::global_JobID;
    if (rc == 0) {
        check(bmc::gateflash_bridge::validJobId(held));
        check(held == text);
    } else {
        check(held.empty());
        check(!bmc::gateflash_bridge::validJobId(text));
    }
    return 0;
}
