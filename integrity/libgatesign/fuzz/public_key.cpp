// Fuzz target: the CPLD public key file. Whatever the file holds, the check
// of a signature that no key can verify is 1 (no RSA public key) or 6
// (refused), never a pass.

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"

#include <vector>

using bmc::fuzz::check;
using bmc::fuzzing::writeBoardFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    writeBoardFile(CPLD_PUBLIC_KEY_FILE, data, size);
    static const char message[] = "0101";
    // Zero to any power is zero: never a valid PKCS #1 signature.
    const std::vector<unsigned char> signature(CPLD_SIGNATURE_SIZE, 0);
    const int rc = do_Validate_SHA256_RSA4096(CPLD_PUBLIC_KEY_FILE, message, sizeof(message) - 1,
                                              signature.data(), signature.size());
    check(rc == CPLDAUTH_GENERIC_FAILURE || rc == CPLDAUTH_FAILURE);
    return 0;
}
