// Fuzz target: a signed image file of the recovery. Only the key's
// signature makes an image verified: any other contents are refused, a file
// of 1024 bytes or less for its size; nothing is ever copied for a refused
// file.

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"

#include <filesystem>
#include <string>

using bmc::fuzz::check;
using bmc::fuzzing::writeBoardFile;

namespace {

// A public key whose private half signed nothing the fuzzer can make.
constexpr const char* publicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEArBh/vyWZAo4EhuDjGcGm\n"
    "RKbDpg6m8jauIAL7kfPS3IUGwlmk6JSmQbCCI+vs7RjkDujcwSiuN5Oc12t11aSe\n"
    "XE2tpE0D83xxV9pKI/FR65c9ZZIlLqnLVnaR6/zDqTbtlobRu6EOpSqQ+3T5Z4VX\n"
    "bb6DuDdCOY4fRjdlqbgZ6967eBZqWjl8+0Xc9GYrGOvktGSXo1Bxh8Xm/54pUWff\n"
    "ztYq/KM05AKcLduVTqrkZc+3JelKZk8GYOOIzFb9MiJI4BxHQHF4mZLkg9kmqgbn\n"
    "9Uy1nooDgJtKzcM9K76dMZL72460095cLJ0M+jJWWRNPp/NlU4pZVPfNlXdlbhAf\n"
    "cZRtpLoKL0nMEs3Kx2GevEY75w7BtbWaPBIEVSw8V77cciFE2k0euoux1SeVxk5Y\n"
    "iMZdomP409lQVJjy9k3aUIldZN1DLs0uCWqhGcaXGPhBKniCMCoQRvpllJSSe1Wo\n"
    "TXBq44q0UztOy7ChDEIR03q3CQrTC/RQTVAA5FrKfd3XOUfd0XBZocGITywzf+OW\n"
    "tVy77plhRJdKRenE+ImT+Hr9TN7mJVCZoxNWYjMgVmK0QpqB6/2sOqrio2jKlXi/\n"
    "oEsGfIlRnWbfvC7t1bzcnV0LmZryBsOWCCGRnzyyzpFv/Z6TQ9OmYIKJ0kRIc0hi\n"
    "pxEGRp93v11Abd+2XYEplTUCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

constexpr const char* image = "/media/hostfw/27763/r/payload/pri_x.jbcplus";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string key(publicKey);
    writeBoardFile(CPLD_PUBLIC_KEY_FILE, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    writeBoardFile(image, data, size);
    const int rc = authenticate_plusfile(image);
    check(rc == (size <= 1024 ? CPLDAUTH_IMAGE_TOO_SMALL : CPLDAUTH_IMAGE_NOT_VERIFIED));
    // No raw device on this board: a copy attempt fails without making one.
    check(copy_jbcplus_to_raw(image) == 1);
    check(!std::filesystem::exists(bmc::fuzzing::boardRoot() + CPLD_RAW_DEVICE));
    return 0;
}
