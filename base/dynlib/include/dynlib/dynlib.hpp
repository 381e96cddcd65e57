#pragma once

// A shared library opened by name when it is first needed, instead of
// linked. A linked library costs every process that maps it its symbol
// tables and relocations, used or not (libcrypto: about 1.5 MB resident);
// opened on first use it costs only the processes that use it.
//
// The calls a user needs are a struct of function pointers, one member per
// call named as the call, filled in from the library by name. Only C names
// are bound: a C++ library's calls are reached through a small library of
// the user's own that links it and has C names (libs/pinmap's look-up of a
// libgpiod line is one), so that the compiler ties each call to its type.
//
//     #define MY_CALLS(CALL) CALL(EVP_sha256) CALL(EVP_MD_CTX_new)
//     struct Calls { MY_CALLS(BMC_DYNLIB_MEMBER) };
//     ...
//     static const auto loaded = bmc::dynlib::load<Calls>("libcrypto.so.3",
//         [](bmc::dynlib::Library& library, Calls& calls) { MY_CALLS(BMC_DYNLIB_BIND) });
//
// A library once opened stays for the life of the process.

#include <string>

// A member of the calls' struct: a pointer of the call's own type.
#define BMC_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
// Inside load's binder: the member bound to the library's call of its name.
#define BMC_DYNLIB_BIND(name) library.bind(#name, calls.name);

namespace bmc::dynlib {

class Library
{
public:
    // Opens `soname` (every symbol bound now, none of them made global).
    explicit Library(const char* soname);

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Points `call` at the library's function `name`; null when the
    // library lacks it, the first such failure kept in error().
    template <typename F>
    void bind(const char* name, F& call)
    {
        call = reinterpret_cast<F>(symbol(name));
    }

    // Why the library could not be opened or a call bound ("<soname>: no
    // <call>"); empty when all went well.
    const std::string& error() const { return error_; }

private:
    void* symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string error_;
};

// The calls of a library, bound by one load.
template <typename Calls>
struct Loaded
{
    Calls calls;
    std::string error; // empty when every call is bound

    // The calls, or null when any could not be bound.
    const Calls* get() const { return error.empty() ? &calls : nullptr; }
};

// Opens `soname` and has `bindAll(library, calls)` bind each call.
template <typename Calls, typename BindAll>
Loaded<Calls> load(const char* soname, BindAll bindAll)
{
    Loaded<Calls> loaded;
    Library library(soname);
    if (library.error().empty()) {
        bindAll(library, loaded.calls);
    }
    loaded.error = library.error();
    return loaded;
}

} // namespace bmc::dynlib
