/*
 * Reads and drives named pins through two C functions looked up at run time, so nothing here links
 * against the pin library; a function that cannot be found counts as a failed call.
 */
#include "pins.hpp"

#include <dlfcn.h>

namespace bmc::quori2c {
namespace {

using PinHoldCallback = void (*)(void*);
using WriteToPin = int (*)(const char*, int, PinHoldCallback);
using ReadPin = int (*)(const char*);

void* symbol(const char* name)
{
    if (void* s = ::dlsym(RTLD_DEFAULT, name)) {
        return s;
    }
    // The static makes dlopen run once per process, so a failed load is not tried again.
    static void* const library = ::dlopen("libpinmap.so.1", RTLD_NOW | RTLD_GLOBAL);
    return library != nullptr ? ::dlsym(library, name) : nullptr;
}

} // namespace

bool writePin(const char* name, int level)
{
    const auto write = reinterpret_cast<WriteToPin>(symbol("BMC_WriteToPin"));
    return write != nullptr && write(name, level, nullptr) == 0;
}

int readPin(const char* name)
{
    const auto read = reinterpret_cast<ReadPin>(symbol("BMC_ReadPin"));
    return read != nullptr ? read(name) : -1;
}

} // namespace bmc::quori2c
