// The shared library as other programs see it: the plain, unmangled names
// of its C exports, and nothing of its inside.

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Both directions of the export list are checked at run time by name lookup, since a program
// linked against the library's header would not show which other symbols leak out. A lookup sees
// only the name: C linkage carries no parameter types, so a changed signature still passes here.
TEST(Exports, PlainNames)
{
    // RTLD_NOW resolves every undefined function while loading, so an unmet dependency fails here
    // and not at some later call. RTLD_LOCAL keeps the symbols out of the global scope; they are
    // reached through this handle.
    void* lib = ::dlopen(GATESIGN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Fatal, because glibc takes a null handle as RTLD_DEFAULT and the lookups below would then
    // search the whole process.
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // Data counts as well as functions: cpld_command_table is an array, and dlsym finds it the
    // same way. An export that is renamed or dropped has to change here too, as the strings are
    // not checked by the compiler.
    for (const char* name : {"logMessage",
                             "currentLogLevel",
                             "logLeveledMessage",
                             "cpld_aur_log_msg",
                             "write_text_file",
                             "read_file",
                             "write_attribute_file",
                             "read_attribute_file",
                             "linux_cpld_status_index",
                             "get_linux_cpld_status",
                             "set_linux_cpld_status",
                             "update_linux_cpld_status",
                             "extract_status_operation_name",
                             "get_uboot_cpld_status",
                             "log_linux_cpld_status",
                             "log_cpld_event",
                             "shm_check_n_set",
                             "shm_clear",
                             "store_auth_result",
                             "set_AuthStatus",
                             "cpld_update_shm_check_n_set",
                             "cpld_update_shm_clear",
                             "check_cpld_dts",
                             "write_auth_ctrl",
                             "check_bit",
                             "read_sector",
                             "detect_device_type",
                             "do_Auth",
                             "do_Validate_SHA256_RSA4096",
                             "format_bit_string",
                             "cpld_command_table",
                             "send_to_cpld",
                             "read_from_cpld",
                             "wait_for_ready",
                             "reset_PEM_state_machine",
                             "enable",
                             "disable",
                             "get_pem_device_id",
                             "read_feature_row",
                             "read_sig",
                             "read_section",
                             "pem_auth",
                             "check_fuses",
                             "check_reset_cause",
                             "cpld_run_lock",
                             "cpld_run_unlock",
                             "cpld_recovery",
                             "cpld_recovery_recorded",
                             "cpld_recovery_undo_interrupted",
                             "fail_recovery_status",
                             "find_substrings_by_cpld_select",
                             "find_payload_path",
                             "check_directory_for_plus_file",
                             "authenticate_plusfile",
                             "copy_jbcplus_to_raw",
                             "read_plusfile",
                             "release_plusfile",
                             "authenticate_plusfile_data",
                             "copy_jbcplus_data_to_raw",
                             "check_host_and_turn_off",
                             "request_ctlreset",
                             "start_force_reboot_unit"}) {
        // Not fatal, so one run names every missing export.
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    }
    // Names in C++ mangled form, which encodes namespace and parameter types: 8gatesign is an
    // eight-letter name, and findDeviceEj is findDevice taking an unsigned int. A changed
    // parameter list gives another string, so these entries must follow the internal signatures to
    // keep testing anything.
    for (const char* name :
         {"_ZN3bmc8gatesign4logvEjPKcP13__va_list_tag", "_ZN3bmc8gatesign10findDeviceEj",
          "_ZN3bmc8gatesign9registersEv", "_ZN3bmc8gatesign19getCurrentHostStateB5cxx11Ev",
          "_ZN3bmc6rootedESt17basic_string_viewIcSt11char_traitsIcEE"}) {
        // dlsym reads the dynamic symbol table, where a symbol with hidden visibility does not
        // appear, so null means not exported. The search also covers the libraries this one
        // depends on.
        EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
    }
    ::dlclose(lib);
}

} // namespace
