#pragma once

// A board root of the fuzz target's own, made once per process: every path
// the routines open is under it, and their log goes to its /dev/log, where
// nothing listens. It lives in memory (/dev/shm) where there is one: the
// files rewritten for every input would otherwise be written back to disk
// each time (ext4 flushes a truncated file on close), which made the
// targets six times slower.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bmc::fuzzing {

inline const std::string& boardRoot()
{
    static const std::string root = [] {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "bmc-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        ::setenv("BMC_SYSROOT", pattern.c_str(), 1);
        // Pauses of seconds become microseconds.
        ::setenv("BMC_TIME_SCALE", "0.000001", 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("BMC_SYSROOT"), ec);
        });
        return pattern;
    }();
    return root;
}

// Writes `bytes` as the whole file at `path` (absolute) on the board.
inline void writeBoardFile(const std::string& path, const uint8_t* bytes, std::size_t size)
{
    const std::filesystem::path p = boardRoot() + path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

} // namespace bmc::fuzzing
