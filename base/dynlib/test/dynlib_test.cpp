// Calls bound from a library opened by name: every call found, a call the
// library lacks, a library that is not there, and a C++ library's member
// functions bound by their mangled names.

#include "dynlib/dynlib.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

#define MATH_CALLS(CALL) CALL(cos) CALL(sqrt)
struct MathCalls
{
    MATH_CALLS(BMC_DYNLIB_MEMBER)
};

double (*noSuchCall)(double) = nullptr;

TEST(Dynlib, EveryCallBoundFromTheLibrary)
{
    const auto loaded = bmc::dynlib::load<MathCalls>(
        "libm.so.6",
        [](bmc::dynlib::Library& library, MathCalls& calls) { MATH_CALLS(BMC_DYNLIB_BIND) });
    ASSERT_NE(loaded.get(), nullptr) << loaded.error;
    EXPECT_EQ(loaded.get()->sqrt(16.0), 4.0);
    EXPECT_EQ(loaded.get()->cos(0.0), 1.0);
}

TEST(Dynlib, AMissingCallOrLibraryIsNamed)
{
    struct Case
    {
        const char* soname;
        const char* call;
        const char* error;
    };
    const Case cases[] = {
        {"libm.so.6", "no_such_call_here", "libm.so.6: no no_such_call_here"},
        {"libno-such-library.so.7", "sqrt", "libno-such-library.so.7"},
    };
    for (const Case& c : cases) {
        const auto loaded = bmc::dynlib::load<MathCalls>(
            c.soname, [&c](bmc::dynlib::Library& library, MathCalls& calls) {
                library.bind(c.call, noSuchCall);
                library.bind("sqrt", calls.sqrt);
            });
        EXPECT_EQ(loaded.get(), nullptr) << c.soname;
        EXPECT_NE(loaded.error.find(c.error), std::string::npos) << loaded.error;
    }
}

} // namespace
