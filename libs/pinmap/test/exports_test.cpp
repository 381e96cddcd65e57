// The shared library as other programs see it: the plain, unmangled names
// of its C exports.

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Loads the built shared library at run time and looks its symbols up by exact string, so it
// checks the dynamic symbol table and not the headers. A first list must resolve, functions and
// data objects alike; a second list must not. Both lookups use the one handle, which is closed
// only after them.
TEST(Exports, PlainNames)
{
    // RTLD_NOW binds every function reference during the load, so an unresolved one fails here
    // instead of at a first call. RTLD_LOCAL keeps the symbols out of the global scope.
    void* lib = ::dlopen(PINMAP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name : {"BMC_ReadPin",
                             "BMC_ReadPin_Data",
                             "BMC_ReadGroup",
                             "BMC_WriteToPin",
                             "BMC_WriteToGroup",
                             "BMC_ReadGPIO",
                             "BMC_WriteGPIO",
                             "BMC_ReadBitByteFromBuf",
                             "BMC_WriteBitByteToBuf",
                             "BMC_ReadGroupFromBuf",
                             "BMC_WriteGroupToBuf",
                             "BMC_ReadBuf",
                             "BMC_GetOneWirePayloads",
                             "getGPIOline",
                             "displayGPIOChannelFile",
                             "pin_channel_mapping",
                             "chip_map",
                             "gpio_get_thread_name",
                             "get_chip_ix_offset",
                             "gpio_nano_sleep",
                             "gpio_ctx_init",
                             "gpio_ctx_init_by_name",
                             "gpio_ctx_close",
                             "gpio_ctx_write",
                             "gpio_ctx_read",
                             "gpio_ctx_read_asis",
                             "gpio_ctx_config_pin",
                             "gpio_ctx_get_pin_fd",
                             "gpio_ctx_read_event",
                             "gpio_ctx_int_read",
                             "gpio_ctx_is_output",
                             "gpio_ctx_is_input",
                             "gpio_ctx_is_open_drian",
                             "gpio_ctx_is_open_source",
                             "BMC_RegisterPinEvent",
                             "GPIO_ISR_registerCallback",
                             "CPLD_ISR_registerCallback"}) {
        // dlsym does no demangling: a function that lost its C linkage would be exported under a
        // mangled name and come back null here.
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    }
    // Internals and the name table stay private.
    for (const char* name : {"cpld_name_table", "loadPinMapping", "findPinMapping"}) {
        // A lookup through a handle also covers the library's dependencies, so null means that
        // none of those exports the plain name either.
        EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
    }
    ::dlclose(lib);
}

} // namespace
