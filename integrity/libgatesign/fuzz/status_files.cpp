// Fuzz target: the state files the status store reads, LinuxCPLDStatus and
// the boot loader's UbootCPLDStatus. A state read is always one of the
// table's names (and then exactly the file's first line), the operation
// word always fits its buffer.

#include "fuzz_board_root.hpp"
#include "fuzz_input.hpp"
#include "gatesign/gatesign.h"

#include <cstring>
#include <string>

using bmc::fuzz::check;
using bmc::fuzzing::writeBoardFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    writeBoardFile(LINUX_CPLD_STATUS_FILE, data, size);
    writeBoardFile(UBOOT_CPLD_STATUS_FILE, data, size);

    // The first line as the readers take it: up to 49 bytes, cut at the
    // newline (and, being a C string, at a zero byte).
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, CPLD_STATUS_NAME_SIZE - 1);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, std::strlen(line.c_str()));

    char name[CPLD_STATUS_NAME_SIZE];
    std::memset(name, 'x', sizeof(name));
    const int index = get_linux_cpld_status(name);
    check(index >= -1 && index < LINUX_CPLD_STATUS_COUNT);
    if (index >= 0) {
        check(linux_cpld_status_index(name) == index);
        check(line == name);
    }

    std::memset(name, 'x', sizeof(name));
    const int uboot = get_uboot_cpld_status(name);
    check(uboot >= -1 && uboot < LINUX_CPLD_STATUS_COUNT);
    if (uboot >= 0) {
        check(linux_cpld_status_index(name) == uboot);
        // A name the boot loader does not use is an internal error.
        check(uboot == LINUX_CPLD_INTERNAL_ERROR || line == name);
    }

    char operation[CPLD_STATUS_NAME_SIZE];
    std::memset(operation, 0, sizeof(operation));
    extract_status_operation_name(line.c_str(), operation);
    check(::strnlen(operation, sizeof(operation)) < sizeof(operation));
    return 0;
}
