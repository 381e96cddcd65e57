/*
 * Makes a fresh private directory for one programming run and deletes it with the object. The
 * constructor first has the parent directory checked, then creates a uniquely named child; the
 * path is stored only on success, so an empty path marks failure for both valid() and the
 * destructor.
 */
#include "work_dir.hpp"

#include "boardroot/boardroot.hpp"
#include "gatesign/gatesign.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace bmc::gateflash_bridge {

namespace {

// The parent of the work directories: a real directory of ours that nobody
// else may write (made when missing).
bool parentReady(const char* tag, const std::string& parent)
{
    // An existing parent is accepted here, but only provisionally: the lstat below still has to
    // approve it.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Cannot make %s: %s\n", tag, workRoot,
                         std::strerror(errno));
        return false;
    }
    struct stat st
    {};
    // lstat does not follow a symbolic link, so a link in the parent's place fails S_ISDIR. Mode
    // 0755 passes, 0775 does not.
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR,
                         "[%s]: %s is not a directory that only this service writes\n", tag,
                         workRoot);
        return false;
    }
    return true;
}

} // namespace

WorkDir::WorkDir(const char* tag)
{
    const std::string parent = bmc::rooted(workRoot);
    if (!parentReady(tag, parent)) {
        return;
    }
    std::string pattern = parent + "/cpld.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Cannot make a work directory in %s: %s\n", tag,
                         workRoot, std::strerror(errno));
        return;
    }
    path_ = pattern;
}

WorkDir::~WorkDir()
{
    if (path_.empty()) {
        return;
    }
    // Links in it are removed, never followed.
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where the other would throw out
    // of a destructor.
    std::filesystem::remove_all(path_, ec);
    if (ec) {
        cpld_aur_log_msg(LOG_LEVEL_ERROR, "[%s]: Cannot remove %s: %s\n", "WorkDir", path_.c_str(),
                         ec.message().c_str());
    }
}

} // namespace bmc::gateflash_bridge
