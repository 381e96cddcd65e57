#include "dynlib/dynlib.hpp"

#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <vector>

namespace bmc::dynlib {
namespace {

constexpr int openFlags = RTLD_NOW | RTLD_LOCAL;

// `soname` looked for in the folders the loader searches on behalf of the
// object this code is linked into (its RUNPATH first), as dlopen does for
// its caller. dlopen may take another object for its caller: a sanitizer's
// dlopen, in the program, stands in for the loader's, and the loader then
// searches the program's RUNPATH instead of the library's. Null when it is
// in none of them.
void* openAsCaller(const char* soname)
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&openAsCaller), &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) {
        return nullptr;
    }
    void* found = nullptr;
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<char> buffer(size.dls_size);
        auto* paths = reinterpret_cast<Dl_serinfo*>(buffer.data());
        std::memcpy(paths, &size, sizeof size);
        if (::dlinfo(self, RTLD_DI_SERINFO, paths) == 0) {
            for (unsigned i = 0; i < paths->dls_cnt && found == nullptr; ++i) {
                const std::string path = std::string(paths->dls_serpath[i].dls_name) + "/" + soname;
                found = ::dlopen(path.c_str(), openFlags);
            }
        }
    }
    ::dlclose(self);
    return found;
}

} // namespace

Library::Library(const char* soname) : soname_(soname)
{
    handle_ = ::dlopen(soname, openFlags);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot load " + soname_;
        if (std::strchr(soname, '/') == nullptr) {
            handle_ = openAsCaller(soname);
            if (handle_ != nullptr) {
                error_.clear();
            }
        }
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
