// A target that writes to its standard output and error at every input and
// fails on an input starting with "fail", for the test of the fuzzers'
// silencing of a target (quiet-test).

#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    bmc::fuzz::silenceTargetOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::fputs("the target's output\n", stdout);
    std::fputs("the target's error\n", stderr);
    std::fflush(nullptr);
    bmc::fuzz::check(size < 4 || std::memcmp(data, "fail", 4) != 0);
    return 0;
}
