// The CPLD registers as the routines reach them: through the pin access
// library, by the register's pin name.

#include "internal.hpp"
#include "pinmap/pinmap.hpp"

namespace {

int pinRead(const char* name)
{
    return BMC_ReadPin(name);
}

int pinWrite(const char* name, int value)
{
    return BMC_WriteToPin(name, value, nullptr);
}

constexpr bmc::gatesign::RegisterAccess pinAccess{pinRead, pinWrite};
const bmc::gatesign::RegisterAccess* current = &pinAccess;

} // namespace

namespace bmc::gatesign {

const RegisterAccess& registers()
{
    return *current;
}

void setRegisterAccess(const RegisterAccess* access)
{
    current = access != nullptr ? access : &pinAccess;
}

} // namespace bmc::gatesign
