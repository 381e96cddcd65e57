#pragma once

#include <cstdio>
#include <exception>

namespace bmc::pinmap {

// Runs the body of a C export: an exception (in practice only running out
// of memory) is printed on standard error and turned into `failed` instead
// of crossing into a caller that may be C. Thread cancellation still
// unwinds through it.
template <class Result, class Body>
Result atBoundary(Result failed, Body&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libpinmap: %s\n", e.what());
        return failed;
    }
}

} // namespace bmc::pinmap
