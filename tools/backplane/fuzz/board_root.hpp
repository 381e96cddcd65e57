#pragma once

// A board root of the fuzz target's own, made once per process (in memory,
// /dev/shm, where there is one), so that the files written for every input
// stay under it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace backplane::fuzzing {

inline const std::string& boardRoot()
{
    static const std::string root = [] {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "backplane-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        ::setenv("BMC_SYSROOT", pattern.c_str(), 1);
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

} // namespace backplane::fuzzing
