// Fuzz target: what the CPLDs answer. Every register read of the primary
// CPLD's signature handshake or of the secondary CPLD's bridge takes the
// next byte of the input (0xEE stands for a failed read); once the input
// is used up the registers read as an idle device (bridge not busy with
// data ready, handshake bytes ready, data 0), so every run ends. The
// results are the routines' codes, a device record is a known device or
// empty, and the secondary CPLD is never left in programming mode once it
// was read in it.

#include "../src/internal.hpp"
#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"

#include <cstring>
#include <vector>

using bmc::fuzz::check;

namespace {

constexpr uint8_t failedRead = 0xEE;

struct Device
{
    bmc::fuzz::Input* input = nullptr;
    std::vector<int> opcodes; // written to the bridge's command register
};
Device device;

int idleValue(const char* name)
{
    if (std::strcmp(name, "CPLD_SPI2SPIX_STATUS_REG") == 0) {
        return 0x10;
    }
    if (std::strcmp(name, "GATESIG_CTRL_REG_BYTE") == 0) {
        return 0x18;
    }
    return 0;
}

int fuzzRead(const char* name)
{
    if (device.input->empty()) {
        return idleValue(name);
    }
    const uint8_t byte = device.input->byte();
    return byte == failedRead ? -5 : byte;
}

int fuzzWrite(const char* name, int value)
{
    if (std::strcmp(name, "CPLD_SPI2SPIX_COMMAND_REG") == 0) {
        device.opcodes.push_back(value);
    }
    return 0;
}

constexpr bmc::gatesign::RegisterAccess fuzzAccess{fuzzRead, fuzzWrite};

bool knownOrEmpty(const CpldDevice& d)
{
    if (d.device_id == 0) {
        return d.device_num == 0 && d.nvcm0_pages == 0 && d.nvcm1_pages == 0;
    }
    return d.device_num != 0 && d.nvcm0_pages > 0 && d.nvcm1_pages > 0;
}

int opcode(int command)
{
    return cpld_command_table[command][PEM_CMD_OPCODE];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bmc::fuzzing::boardRoot(); // no key on it: no check can pass
    bmc::fuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    device = Device{&input, {}};
    bmc::gatesign::setRegisterAccess(&fuzzAccess);

    if ((mode & 1) == 0) {
        const int rc = pem_auth(0);
        check(rc == CPLDAUTH_GENERIC_FAILURE || rc == CPLDAUTH_UNKNOWN_DEVICE ||
              rc == CPLDAUTH_KEY_MISSING);
        // Once a section read began after ISC_ENABLE_X, ISC_DISABLE follows.
        const auto& ops = device.opcodes;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i] != opcode(LSC_INIT_ADDR_NVCM0)) {
                continue;
            }
            bool disabled = false;
            for (std::size_t j = i; j < ops.size(); ++j) {
                disabled = disabled || ops[j] == opcode(ISC_DISABLE);
            }
            check(disabled);
        }
        CpldDevice d{0x612BE043, 9400, 12539, 3582};
        const int id = get_pem_device_id(&d);
        check(id == 0 || id == CPLDAUTH_UNKNOWN_DEVICE);
        check(knownOrEmpty(d) && (id == 0) == (d.device_id != 0));
    } else {
        CpldDevice d{0x612BE043, 9400, 12539, 3582};
        const int rc = do_Auth(&d);
        check(rc == CPLDAUTH_GENERIC_FAILURE || rc == CPLDAUTH_TIMEOUT ||
              rc == CPLDAUTH_CTRL_READ_ERROR || rc == CPLDAUTH_UNKNOWN_DEVICE ||
              rc == CPLDAUTH_KEY_MISSING || rc == CPLDAUTH_DATA_READ_ERROR);
        check(knownOrEmpty(d));
    }
    bmc::gatesign::setRegisterAccess(nullptr);
    return 0;
}
