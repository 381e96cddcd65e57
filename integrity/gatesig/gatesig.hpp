#pragma once

// gatesig: the CPLD authentication back end. One run per process, started
// with the request number: 1 at every controller boot, 2 after a host power
// cycle. The exit code is the run's result (result codes of gatesign.h).

#include <optional>

namespace bmc::gatesig {

inline constexpr int requestBoot = 1;
inline constexpr int requestPowerCycle = 2;

// Written once the boot run of this controller start has ended; /run is
// empty at every boot (its tmpfiles.d entry makes the file empty there).
inline constexpr const char* bootMarkerPath = "/run/cpld-auth.boot";

// The request argument: decimal digits only ("1x" is none).
std::optional<int> parseRequest(const char* text);

// 0 eligible, 7 disabled, 1 the platform cannot be told.
int check_platform_eligibility();

// One internal error more: 34 while the retry budget lasts; once it is
// spent (or the counter cannot be read or written), the authentication is
// recorded as failed and `failingCode`, the code of the routine that
// failed, is returned (1 when it is no failure code).
int internal_error_check(int failingCode);

// The request-2 run.
int gatesig_host_powercycle_handler();

// The request-1 run.
int gatesig_boot_run();

// Request 1 again after the boot run of this controller start ended (the
// service was restarted): nothing is authenticated and no state changes;
// the stored result is the answer (6 FAIL, 9 PASS, else 0). A recovery of
// this boot that ended without its reset has been undone before, from its
// record (cpld_recovery_undo_interrupted); a request state left by an
// earlier boot got its reset and stands.
int gatesig_restart_run();

// Whether the boot run of this controller start has ended, and the record
// that it has.
bool bootRunDone();
void markBootRunDone();

// The whole program: the exit code.
int run(int argc, const char* const* argv);

} // namespace bmc::gatesig
