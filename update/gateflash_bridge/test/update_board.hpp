#pragma once

// What the CPLD update service's tests share: a board of their own with
// the sample pin map (helpers.hpp of libgatesign's tests), a signer's key
// pair made once per test program (the simulator signs with it too,
// through $BMCSIM_CPLD_KEY), payload files made and signed here with the
// openssl command line, and the simulator's commands on the board.

#include "gatesign/gatesign.h"
#include "helpers.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bmc::gateflash_bridge::test {

using gatesign::test::Board;
using gatesign::test::run;

// Pin map numbers of the groups the update reads.
inline constexpr int majorRev = 1767;
inline constexpr int minorRev = 1768;
inline constexpr int maintRev = 1769;
inline constexpr int minMajorRev = 1894;
inline constexpr int minMinorRev = 1890;
inline constexpr int minMaintRev = 1891;
inline constexpr int updateRequest = 1893;

inline constexpr std::size_t rawSize = CPLD_RAW_IMAGE_SIZE;

// The signer's key pair: signer.pem and cpld.pub, in a directory removed
// when the program ends.
inline const std::string& keyDir()
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/gateflash-keys.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        const std::string d = pattern;
        if (run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                 "rsa_keygen_bits:4096", "-out", d + "/signer.pem"}) != 0 ||
            run({"/usr/bin/openssl", "pkey", "-in", d + "/signer.pem", "-pubout", "-out",
                 d + "/cpld.pub"}) != 0) {
            std::abort();
        }
        ::setenv("BMCSIM_CPLD_KEY", (d + "/signer.pem").c_str(), 1);
        static const std::string removed = d;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        return d;
    }();
    return dir;
}

// `body` followed by the signer's 512-byte signature of it.
inline std::string signedBy(const std::string& body, const std::string& key = "signer.pem")
{
    char pattern[] = "/tmp/gateflash-body.XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) {
        std::abort();
    }
    ::close(fd);
    const std::string bodyFile = pattern;
    std::ofstream(bodyFile, std::ios::binary) << body;
    const std::string sigFile = bodyFile + ".sig";
    const int rc = run({"/usr/bin/openssl", "dgst", "-sha256", "-sign", keyDir() + "/" + key,
                        "-out", sigFile, bodyFile});
    std::string signature = Board::readFile(sigFile);
    std::filesystem::remove(bodyFile);
    std::filesystem::remove(sigFile);
    EXPECT_EQ(rc, 0);
    return body + signature;
}

// A payload file's 512-byte head.
inline std::string head(const std::string& level, int32_t version, int32_t count,
                        const std::string& type)
{
    std::string h(512, '\0');
    h.replace(0, std::min<std::size_t>(level.size(), 16), level.substr(0, 16));
    auto put = [&h](std::size_t at, int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) {
            h[at + static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
        }
    };
    put(36, version);
    put(40, count);
    h.replace(48, std::min<std::size_t>(type.size(), 8), type.substr(0, 8));
    return h;
}

// A signed payload file of `size` bytes: the head, a patterned body, the
// signature.
inline std::string payloadFile(const std::string& level, int32_t version, int32_t count,
                               const std::string& type, std::size_t size = rawSize)
{
    std::string body = head(level, version, count, type);
    body.resize(size - CPLD_SIGNATURE_SIZE, '\0');
    for (std::size_t i = 512; i < body.size(); i += 61) {
        body[i] = static_cast<char>(i * 7);
    }
    return signedBy(body);
}

// Runs `bmcsim COMMAND DIR ARGS...` on the board: its exit status.
inline int bmcsim(const Board& board, const std::string& command,
                  const std::vector<std::string>& args = {})
{
    keyDir();
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SIM_DIR) + "/bmcsim", command,
                                  board.files().root()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// A pin (low byte) or group (16 bits) of the simulated CPLD.
inline void setNumber(const Board& board, int number, uint16_t value)
{
    board.poke("cpld/values", 4096, 2 * number,
               {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

inline uint16_t number(const Board& board, int n)
{
    const std::string values = board.read("/run/bmcsim/cpld/values");
    if (values.size() < static_cast<std::size_t>(2 * n + 2)) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint8_t>(values[2 * n]) |
                                 (static_cast<uint8_t>(values[2 * n + 1]) << 8));
}

// Every read and write of the pin or group fails.
inline void failNumber(const Board& board, int n)
{
    board.poke("cpld/fail", 2048, n, {1});
}

// The board's revision groups: the current version and the lowest it
// takes.
inline void setVersions(const Board& board, int current, int minimum)
{
    setNumber(board, majorRev, static_cast<uint16_t>(current >> 8));
    setNumber(board, minorRev, static_cast<uint16_t>((current >> 4) & 0xF));
    setNumber(board, maintRev, static_cast<uint16_t>(current & 0xF));
    setNumber(board, minMajorRev, static_cast<uint16_t>(minimum >> 8));
    setNumber(board, minMinorRev, static_cast<uint16_t>((minimum >> 4) & 0xF));
    setNumber(board, minMaintRev, static_cast<uint16_t>(minimum & 0xF));
}

// The raw eMMC device as `bmcsim up` makes it: a sparse file of 64 MiB.
inline void makeRawDevice(const Board& board)
{
    board.write(CPLD_RAW_DEVICE, "");
    std::filesystem::resize_file(board.at(CPLD_RAW_DEVICE), 64 << 20);
}

// The 524288 bytes at the raw device's copy offset.
inline std::string rawCopy(const Board& board)
{
    std::ifstream in(board.at(CPLD_RAW_DEVICE), std::ios::binary);
    in.seekg(CPLD_RAW_OFFSET);
    std::string copy(rawSize, '\0');
    in.read(copy.data(), static_cast<std::streamsize>(copy.size()));
    if (in.gcount() != static_cast<std::streamsize>(rawSize)) {
        return {};
    }
    return copy;
}

} // namespace bmc::gateflash_bridge::test
