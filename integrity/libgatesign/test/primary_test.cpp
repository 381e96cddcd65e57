// The primary CPLD check against the simulated CPLD, with reference images
// signed apart from the simulator (golden_image.py).

#include "gatesign/gatesign.h"
#include "helpers.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using bmc::gatesign::test::Board;
using bmc::gatesign::test::run;

constexpr uint32_t device2100 = 0x612BB043;
constexpr int pages2100 = 3198;
constexpr std::size_t configBytes = pages2100 * 16;
constexpr const char* imageFile = "/run/bmcsim/cpld/primary/image";

// Accesses of the CPLD's two signature registers per byte read (two
// handshake polls, the data byte, the acknowledgement) and per read (start,
// kind).
constexpr uint64_t perByte = 4;
constexpr uint64_t perRead = 2;
constexpr uint64_t detection = perRead + 4 * perByte;

struct Reference
{
    std::string image;
    std::string message;
    std::string signature;
};

// Keys and images made once for the whole test program: making the keys
// takes seconds.
class Golden : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/golden.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(run({"/usr/bin/python3", GOLDEN_SCRIPT, "keys", dir_}), 0);
        ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-out", dir_ + "/ec.pem"}),
                  0);
        ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", dir_ + "/ec.pem", "-pubout", "-out",
                       dir_ + "/ec.pub"}),
                  0);
        golden_ = make("golden", device2100, pages2100, "0102030405060708090a");
        featureCase_ = make("feature", device2100, pages2100, "01000000000000000000");
        unknown_ = make("unknown", 0x12345678, 0, "0102030405060708090a");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static Reference make(const std::string& name, uint32_t device, int pages,
                          const std::string& feature)
    {
        char id[16];
        std::snprintf(id, sizeof(id), "0x%08X", device);
        const std::string base = dir_ + "/" + name;
        EXPECT_EQ(run({"/usr/bin/python3", GOLDEN_SCRIPT, "image", dir_ + "/signer.pem",
                       base + ".img", base + ".msg", base + ".sig", "--device", id, "--pages",
                       std::to_string(pages), "--feature", feature}),
                  0);
        return {Board::readFile(base + ".img"), Board::readFile(base + ".msg"),
                Board::readFile(base + ".sig")};
    }

    static std::string key(const std::string& name) { return Board::readFile(dir_ + "/" + name); }

    // A board whose primary CPLD holds `image` and whose public key is the
    // signer's.
    void install(const std::string& image, const std::string& publicKey = key("cpld.pub"))
    {
        board_.write(CPLD_PUBLIC_KEY_FILE, publicKey);
        board_.write(imageFile, image);
    }

    // CPLD accesses counted by the simulated CPLD so far.
    uint64_t accesses() const
    {
        const std::string state = board_.read("/run/bmcsim/cpld/primary/state");
        uint64_t n = 0;
        if (state.size() >= 24) {
            std::memcpy(&n, state.data() + 16, sizeof(n));
        }
        return n;
    }

    void failPin(int pin) const { board_.poke("cpld/fail", 2048, pin, {1}); }

    void stall(uint8_t kind, uint32_t position) const
    {
        std::vector<uint8_t> bytes = {kind, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(position >> (8 * i)));
        }
        board_.poke("cpld/primary/state", 32, 8, bytes);
    }

    static inline std::string dir_;
    static inline Reference golden_;
    static inline Reference featureCase_;
    static inline Reference unknown_;
    Board board_;
};

struct KeyCase
{
    const char* name;
    const char* keyFile; // in the keys directory; null: no key on the board
    bool flipBit;        // one character of the message changed
    std::size_t signatureLength;
    int result;
};

TEST_F(Golden, SignatureVerificationOfTheReferenceMessage)
{
    const KeyCase cases[] = {
        {"the signer's key", "cpld.pub", false, 512, CPLDAUTH_SUCCESS},
        {"one bit of the message flipped", "cpld.pub", true, 512, CPLDAUTH_FAILURE},
        {"no key file", nullptr, false, 512, CPLDAUTH_KEY_MISSING},
        {"the key as BEGIN RSA PUBLIC KEY", "cpld-rsa.pub", false, 512, 1},
        {"another key", "other.pub", false, 512, CPLDAUTH_FAILURE},
        {"a private key", "signer.pem", false, 512, 1},
        {"an EC key", "ec.pub", false, 512, 1},
        {"a short signature", "cpld.pub", false, 511, CPLDAUTH_FAILURE},
    };
    ASSERT_EQ(golden_.message.size(), pages2100 * 128 + 80u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        if (c.keyFile != nullptr) {
            board.write(CPLD_PUBLIC_KEY_FILE, key(c.keyFile));
        }
        std::string message = golden_.message;
        if (c.flipBit) {
            message[12345] = message[12345] == '0' ? '1' : '0';
        }
        EXPECT_EQ(do_Validate_SHA256_RSA4096(
                      CPLD_PUBLIC_KEY_FILE, message.data(), message.size(),
                      reinterpret_cast<const unsigned char*>(golden_.signature.data()),
                      c.signatureLength),
                  c.result);
    }
}

TEST_F(Golden, TheCpldsContentsVerifyAsTheReferenceSignedThem)
{
    install(golden_.image);
    CpldDevice device{};
    EXPECT_EQ(detect_device_type(nullptr, &device), 0);
    EXPECT_EQ(device.device_id, device2100);
    EXPECT_EQ(device.device_num, 2100);
    EXPECT_EQ(device.nvcm0_pages, pages2100);
    EXPECT_EQ(device.nvcm1_pages, 639);

    const uint64_t before = accesses();
    device = {};
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_SUCCESS);
    EXPECT_EQ(device.device_num, 2100);
    EXPECT_EQ(board_.log().count("Signature verification Succeeded"), 2); // both routines
    // Every byte is one handshake, without extra polls: the CPLD presents a
    // byte as soon as the previous one was taken.
    EXPECT_EQ(accesses() - before, detection + (perRead + configBytes * perByte) +
                                       (perRead + 10 * perByte) + (perRead + 512 * perByte));

    // One configuration bit changed in the CPLD.
    std::string tampered = golden_.image;
    tampered[4 + configBytes / 2] ^= 0x10;
    board_.write(imageFile, tampered);
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_FAILURE);
    EXPECT_EQ(board_.log().count("Signature verification Failed"), 2); // both routines
}

TEST_F(Golden, TheFeatureRowIsSignedReversedInItsOwnByteOrder)
{
    // Feature byte 0 holds 0x01, the others 0: reversed it is 0x80, the
    // eighth group of the feature row's bit text.
    install(featureCase_.image);
    std::string text(80, '?');
    char* cursor = text.data();
    ASSERT_EQ(read_sector(&cursor, AUTH_READ_FEATURE_ROW, 10), 0);
    EXPECT_EQ(cursor, text.data() + 80);
    EXPECT_EQ(text, std::string(56, '0') + "10000000" + std::string(16, '0'));
    EXPECT_EQ(featureCase_.message.substr(pages2100 * 128), text);

    CpldDevice device{};
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_SUCCESS);
}

TEST_F(Golden, AMissingKeyIsReportedByBothRoutines)
{
    install(golden_.image);
    std::filesystem::remove(board_.at(CPLD_PUBLIC_KEY_FILE));
    board_.log().take();
    CpldDevice device{};
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_KEY_MISSING);
    EXPECT_EQ(board_.log().count("CPLD Public Key Missing"), 2);
}

TEST_F(Golden, RegisterFailures)
{
    struct Case
    {
        const char* name;
        int failingPin;
        int result;
        const char* message;
        int times;
    };
    // A failing control register fails its first access, the write that
    // starts the read; a failing data register the first byte. Device
    // detection tries five times, without pauses.
    const Case cases[] = {
        {"control register", 995, CPLDAUTH_CTRL_READ_ERROR, "Device ID read error Error Code = 3",
         5},
        {"data register", 996, CPLDAUTH_DATA_READ_ERROR, "Device ID read error Error Code = 35", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write(CPLD_PUBLIC_KEY_FILE, key("cpld.pub"));
        board.write(imageFile, golden_.image);
        board.poke("cpld/fail", 2048, c.failingPin, {1});
        CpldDevice device{0x612BE043, 9400, 12539, 3582};
        EXPECT_EQ(do_Auth(&device), c.result);
        EXPECT_EQ(device.device_num, 0) << "the record of a device that was not read";
        EXPECT_EQ(board.log().count(c.message), c.times);
    }

    // The routines themselves on a failing control register.
    failPin(995);
    int last = -7;
    EXPECT_EQ(check_bit(&last, 0x10), CPLDAUTH_CTRL_READ_ERROR);
    EXPECT_EQ(last, -7);
    EXPECT_EQ(write_auth_ctrl(2, 1), CPLDAUTH_CTRL_READ_ERROR);
    char raw[4];
    char* at = raw;
    EXPECT_EQ(read_sector(&at, AUTH_READ_DEVICE_ID, 4), CPLDAUTH_CTRL_READ_ERROR);
}

TEST_F(Golden, AnUnknownDeviceIsTriedFiveTimesThenNothingElseIsRead)
{
    install(unknown_.image);
    CpldDevice device{0x612BE043, 9400, 12539, 3582};
    const uint64_t before = accesses();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_UNKNOWN_DEVICE);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(device.device_id, 0u);
    EXPECT_EQ(device.device_num, 0);
    EXPECT_EQ(board_.log().count("CPLD Device Unknown"), 5);
    EXPECT_EQ(accesses() - before, 5 * detection);
    // Five pauses of 5 s at the tests' time scale of 0.001.
    EXPECT_GE(took, std::chrono::milliseconds(25));
}

TEST_F(Golden, AStalledCpldTimesOutAfterTwoMillionPolls)
{
    install(golden_.image);
    stall(AUTH_READ_CONFIGURATION, 100);
    const uint64_t before = accesses();
    CpldDevice device{};
    EXPECT_EQ(do_Auth(&device), CPLDAUTH_TIMEOUT);
    EXPECT_EQ(board_.log().count("[check_bit]: Timeout"), 1);
    // The stalled byte's first poll and 2,000,000 further ones; the feature
    // row and the signature are still read, nothing is verified.
    EXPECT_EQ(accesses() - before, detection + (perRead + 100 * perByte + 1 + 2'000'000) +
                                       (perRead + 10 * perByte) + (perRead + 512 * perByte));
    EXPECT_EQ(board_.log().count("Signature verification"), 0);
}

} // namespace
