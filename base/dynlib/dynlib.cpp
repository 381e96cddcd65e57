#include "dynlib/dynlib.hpp"

#include <dlfcn.h>

namespace bmc::dynlib {

Library::Library(const char* soname) : soname_(soname)
{
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot load " + soname_;
    }
}

void* Library::symbol(const char* name)
{
    void* found = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
    if (found == nullptr && error_.empty()) {
        error_ = soname_ + ": no " + name;
    }
    return found;
}

} // namespace bmc::dynlib
