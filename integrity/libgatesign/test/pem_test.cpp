// The secondary CPLD routines against the simulated SPI bridge and the CPLD
// behind it, with contents signed apart from the simulator
// (golden_image.py). The poll-count time-outs run against a register model
// of the test's own, put in at the routines' register access: two million
// polls of the simulated bridge would take minutes.

#include "../src/internal.hpp"
#include "gatesign/gatesign.h"
#include "helpers.hpp"
#include "pinmap/pinmap.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

namespace {

using bmc::gatesign::test::Board;
using bmc::gatesign::test::run;

constexpr const char* pemDir = "/run/bmcsim/cpld/pem/";
constexpr const char* contentFiles[] = {"id", "cfg", "ufm", "feature", "usercode"};

struct Contents
{
    std::string dir;     // the files the CPLD stand-in reads
    std::string message; // the signed bit text
};

// The bridge's state file, as the stand-in keeps it.
struct BridgeState
{
    bool programming = false;
    uint64_t transactions = 0;
};

// Faults put between the routines and the simulated bridge.
struct Faults
{
    int failCommand = -1;      // the command register refuses this opcode
    int failSignaturePage = 0; // the n-th page read after LSC_WRITE_ADDRESS fails (1-based)
    bool afterAddress = false;
    int pagesRead = 0;
    bool failNextData = false;
    int failStatusReads = 0; // the next n status register reads fail
};
Faults faults;

int faultyRead(const char* name)
{
    if (faults.failStatusReads > 0 && std::strcmp(name, "CPLD_SPI2SPIX_STATUS_REG") == 0) {
        --faults.failStatusReads;
        return -5;
    }
    if (faults.failNextData && std::strcmp(name, "CPLD_SPI2SPIX_READ_BUFFER_REG_0") == 0) {
        faults.failNextData = false;
        return -5;
    }
    return BMC_ReadPin(name);
}

int faultyWrite(const char* name, int value)
{
    if (std::strcmp(name, "CPLD_SPI2SPIX_COMMAND_REG") == 0) {
        if (value == faults.failCommand) {
            return -5;
        }
        if (value == cpld_command_table[LSC_WRITE_ADDRESS][PEM_CMD_OPCODE]) {
            faults.afterAddress = true;
            faults.pagesRead = 0;
        } else if (value == cpld_command_table[LSC_READ_INCR_NV][PEM_CMD_OPCODE] &&
                   faults.afterAddress && ++faults.pagesRead == faults.failSignaturePage) {
            faults.failNextData = true;
        }
    }
    return BMC_WriteToPin(name, value, nullptr);
}

constexpr bmc::gatesign::RegisterAccess faultyAccess{faultyRead, faultyWrite};

class Pem : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/golden-pem.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(run({"/usr/bin/python3", GOLDEN_SCRIPT, "keys", dir_}), 0);
        golden_ = make("golden", "0xE12BB043", 3198, 639);
        // A 4300-class user flash of 767 pages; the configuration is not
        // read by the cases that use it.
        flash767_ = make("flash767", "0x612BC043", 4, 767);
        unknown_ = make("unknown", "0x12345678", 2, 40);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static Contents make(const std::string& name, const std::string& id, int cfg, int ufm)
    {
        const std::string dir = dir_ + "/" + name;
        EXPECT_EQ(run({"/usr/bin/python3", GOLDEN_SCRIPT, "secondary", dir_ + "/signer.pem", dir,
                       dir + ".msg", "--device", id, "--cfg", std::to_string(cfg), "--ufm",
                       std::to_string(ufm)}),
                  0);
        return {dir, Board::readFile(dir + ".msg")};
    }

    void TearDown() override
    {
        bmc::gatesign::setRegisterAccess(nullptr);
        faults = Faults{};
    }

    // The secondary CPLD holds `contents`; the board's key is the signer's.
    void install(const Contents& contents, bool withKey = true)
    {
        for (const char* f : contentFiles) {
            board_.write(std::string(pemDir) + f, Board::readFile(contents.dir + "/" + f));
        }
        if (withKey) {
            board_.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(dir_ + "/cpld.pub"));
        }
    }

    std::string file(const char* name) const { return board_.read(std::string(pemDir) + name); }

    BridgeState bridge() const
    {
        const std::string raw = file("state");
        BridgeState s;
        if (raw.size() >= 80) {
            s.programming = raw[10] != 0;
            std::memcpy(&s.transactions, raw.data() + 64, sizeof(s.transactions));
        }
        return s;
    }

    // The transaction log lines that contain `text`.
    std::vector<std::string> logged(const std::string& text) const
    {
        std::vector<std::string> out;
        std::istringstream in(file("log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    void failPin(int pin) const { board_.poke("cpld/fail", 2048, pin, {1}); }

    static inline std::string dir_;
    static inline Contents golden_;
    static inline Contents flash767_;
    static inline Contents unknown_;
    Board board_;
};

TEST_F(Pem, SendToCpld)
{
    install(golden_);
    struct Case
    {
        const char* name;
        int command;
        bool buffer;
        int failingPin; // 0: none
        int result;
        uint64_t transactions; // started on the bridge
    };
    // Pins of the bridge registers in the CPLD name table.
    const Case cases[] = {
        {"status read, null buffer, count 4", LSC_READ_STATUS, false, 0, 1, 0},
        {"NOOP, null buffer, count 0", NOOP, false, 0, 0, 1},
        {"status read", LSC_READ_STATUS, true, 0, 0, 1},
        {"no such command", PEM_COMMAND_COUNT, true, 0, 1, 0},
        {"negative command", -1, true, 0, 1, 0},
        {"command register", LSC_READ_STATUS, true, 1721, 1, 0},
        {"operand 1 register", LSC_READ_STATUS, true, 1723, 1, 0},
        {"status register", LSC_READ_STATUS, true, 1725, CPLDAUTH_DATA_READ_ERROR, 0},
        {"write count register", LSC_READ_STATUS, true, 1726, 1, 0},
        {"read count register", LSC_READ_STATUS, true, 1727, 1, 0},
        {"read buffer register 2", LSC_READ_STATUS, true, 1733, 1, 1},
        {"write buffer register 3", LSC_WRITE_ADDRESS, true, 1750, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write(std::string(pemDir) + "id", Board::readFile(golden_.dir + "/id"));
        if (c.failingPin != 0) {
            board.poke("cpld/fail", 2048, c.failingPin, {1});
        }
        unsigned char data[PEM_BUFFER_SIZE] = {};
        EXPECT_EQ(send_to_cpld(c.command, c.buffer ? data : nullptr), c.result);
        const std::string raw = board.read(std::string(pemDir) + "state");
        uint64_t started = 0;
        if (raw.size() >= 72) {
            std::memcpy(&started, raw.data() + 64, sizeof(started));
        }
        EXPECT_EQ(started, c.transactions);
        if (c.command == LSC_READ_STATUS && !c.buffer) {
            EXPECT_EQ(board.log().count("[send_to_cpld]: Read buff NULL"), 1);
        }
    }

    // The device id, most significant byte first; the bridge waits out a
    // busy spell after each start.
    board_.poke("cpld/pem/state", 128, 24, {5, 0, 0, 0});
    unsigned char id[4] = {};
    ASSERT_EQ(send_to_cpld(IDCODE_PUB, id), 0);
    EXPECT_EQ(std::vector<unsigned char>(id, id + 4),
              (std::vector<unsigned char>{0xE1, 0x2B, 0xB0, 0x43}));
    CpldDevice device{};
    ASSERT_EQ(get_pem_device_id(&device), 0);
    EXPECT_EQ(device.device_id, 0xE12BB043u);
    EXPECT_EQ(device.device_num, 2100);
    EXPECT_EQ(device.nvcm0_pages, 3198);
    EXPECT_EQ(device.nvcm1_pages, 639);
    EXPECT_EQ(board_.log().count("[get_pem_device_id]: Device ID: e12bb043"), 1);
}

TEST_F(Pem, ReadsOfTheDevice)
{
    install(flash767_);
    CpldDevice device{0x612BC043, 4300, 4, 767};

    // The last 32 pages of 767: page 735 = 0x02DF, then 32 page reads.
    std::vector<unsigned char> sig(CPLD_SIGNATURE_SIZE, 0xAA);
    ASSERT_EQ(read_sig(&device, sig.data(), CPLD_SIGNATURE_SIZE), 0);
    const auto address = logged("LSC_WRITE_ADDRESS");
    ASSERT_EQ(address.size(), 1u);
    EXPECT_NE(address[0].find("b4 00 00 00 write 40 00 02 df"), std::string::npos) << address[0];
    EXPECT_EQ(logged("LSC_READ_INCR_NV").size(), 32u);
    const std::string ufm = Board::readFile(flash767_.dir + "/ufm");
    EXPECT_EQ(std::string(sig.begin(), sig.end()), ufm.substr(735 * 16));

    // A section as bit text, and a section that is neither.
    std::string text(4 * 128, '?');
    char* cursor = text.data();
    ASSERT_EQ(read_section(&device, PEM_SECTION_CFG, &cursor), 0);
    EXPECT_EQ(cursor, text.data() + text.size());
    EXPECT_EQ(text, flash767_.message.substr(0, 4 * 128));
    EXPECT_EQ(board_.log().count("[read_section]: Read CFG Done."), 1);
    cursor = text.data();
    EXPECT_EQ(read_section(&device, 2, &cursor), CPLDAUTH_NO_SECTION);
    EXPECT_EQ(cursor, text.data());
    EXPECT_EQ(board_.log().count("[read_section]: No Valid Section"), 1);

    // The feature row in read order, most significant bit first.
    std::string feature(80, '?');
    cursor = feature.data();
    ASSERT_EQ(read_feature_row(&cursor), 0);
    EXPECT_EQ(feature, flash767_.message.substr(4 * 128));

    // A failed signature page: the others are still read, the result is 1
    // and the failed page holds no stale bytes.
    bmc::gatesign::setRegisterAccess(&faultyAccess);
    faults.failSignaturePage = 3;
    std::vector<unsigned char> again(CPLD_SIGNATURE_SIZE, 0);
    EXPECT_EQ(read_sig(&device, again.data(), CPLD_SIGNATURE_SIZE), 1);
    EXPECT_EQ(logged("LSC_READ_INCR_NV").size(), 32u + 4 + 32);
    EXPECT_EQ(std::string(again.begin() + 32, again.begin() + 48), std::string(16, '\0'));
    EXPECT_EQ(std::string(again.begin() + 48, again.end()), ufm.substr(735 * 16 + 48));

    // More than the sixteen read buffer registers.
    unsigned char big[32] = {};
    EXPECT_EQ(read_from_cpld(big, 17), 1);
    EXPECT_EQ(board_.log().count("Can't read more than 16 pages"), 1);
}

TEST_F(Pem, Authentication)
{
    struct Case
    {
        const char* name;
        const Contents* contents;
        bool key;
        bool tamper;
        Faults faults;
        int result;
        const char* message; // logged once
    };
    const Faults none{};
    Faults failedPage{};
    failedPage.failSignaturePage = 7;
    Faults failedDisable{};
    failedDisable.failCommand = cpld_command_table[ISC_DISABLE][PEM_CMD_OPCODE];
    Faults failedEnable{};
    failedEnable.failCommand = cpld_command_table[ISC_ENABLE_X][PEM_CMD_OPCODE];
    const Case cases[] = {
        {"signed by the board key", &golden_, true, false, none, CPLDAUTH_SUCCESS,
         "PEM CPLD 2 signature verification Succeeded"},
        {"one configuration bit changed", &golden_, true, true, none, CPLDAUTH_FAILURE,
         "PEM CPLD 2 signature verification Failed"},
        {"a signature page not read", &golden_, true, false, failedPage, 1,
         "Failed to read PEM SIG Section"},
        {"disable fails after a pass", &golden_, true, false, failedDisable, 1,
         "Error sending ISC_DISABLE opcode"},
        {"enable fails", &golden_, true, false, failedEnable, 1, "Error sending ISC_ENABLE_X"},
        {"no key", &golden_, false, false, none, CPLDAUTH_KEY_MISSING,
         "PEM CPLD 2: CPLD Public Key Missing"},
        {"unknown device", &unknown_, true, false, none, CPLDAUTH_UNKNOWN_DEVICE,
         "No device id found for this CPLD"},
    };
    ASSERT_EQ(golden_.message.size(), 409424u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        for (const char* f : contentFiles) {
            board.write(std::string(pemDir) + f, Board::readFile(c.contents->dir + "/" + f));
        }
        if (c.key) {
            board.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(dir_ + "/cpld.pub"));
        }
        if (c.tamper) {
            std::string cfg = Board::readFile(c.contents->dir + "/cfg");
            cfg[1000] = static_cast<char>(cfg[1000] ^ 0x04);
            board.write(std::string(pemDir) + "cfg", cfg);
        }
        // Left in programming mode by an earlier run that failed.
        board.poke("cpld/pem/state", 128, 10, {1});
        faults = c.faults;
        bmc::gatesign::setRegisterAccess(&faultyAccess);
        EXPECT_EQ(pem_auth(1), c.result);
        bmc::gatesign::setRegisterAccess(nullptr);
        EXPECT_EQ(board.log().count(c.message), 1);

        const std::string raw = board.read(std::string(pemDir) + "state");
        ASSERT_GE(raw.size(), 11u);
        const bool disableFails = c.faults.failCommand == failedDisable.failCommand;
        // Left only when leaving it failed; an unknown device was never
        // enabled (and an enable that failed only on its command either).
        const bool stays = disableFails || c.contents == &unknown_ ||
                           c.faults.failCommand == failedEnable.failCommand;
        EXPECT_EQ(raw[10] != 0, stays);
        // Always starts with a reset of the bridge.
        std::istringstream log(board.read(std::string(pemDir) + "log"));
        std::string first;
        std::getline(log, first);
        EXPECT_EQ(first, "reset");
    }
}

TEST_F(Pem, DisableLeavesProgrammingModeThroughFailedStatusReads)
{
    struct Case
    {
        const char* name;
        int failedStatusReads; // before the command goes out
        int failCommand;
        int result;
        bool stays; // in programming mode
    };
    const int disableOpcode = cpld_command_table[ISC_DISABLE][PEM_CMD_OPCODE];
    const Case cases[] = {
        {"every read answers", 0, -1, 0, false},
        {"three status reads fail", 3, -1, 0, false},
        {"the command is refused", 0, disableOpcode, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.poke("cpld/pem/state", 128, 10, {1});
        faults = Faults{};
        faults.failStatusReads = c.failedStatusReads;
        faults.failCommand = c.failCommand;
        bmc::gatesign::setRegisterAccess(&faultyAccess);
        EXPECT_EQ(disable(), c.result);
        bmc::gatesign::setRegisterAccess(nullptr);
        const std::string raw = board.read(std::string(pemDir) + "state");
        ASSERT_GE(raw.size(), 11u);
        EXPECT_EQ(raw[10] != 0, c.stays);
        const auto lines = board.log().take();
        const auto logged = [&](const char* text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        };
        EXPECT_EQ(logged("[send_to_cpld]: Error reading STATUS_ADDR"), c.failedStatusReads);
        EXPECT_EQ(logged("[disable]: Error sending ISC_DISABLE opcode"), c.result != 0 ? 1 : 0);
    }
}

// A bridge of the test's own, for the paths that take two million polls.
struct Model
{
    std::function<int()> status = [] { return 0x10; }; // not busy, data ready
    int readCountBack = 0;
    int statusByte2 = 0; // byte 2 of every status word read
    uint64_t statusReads = 0;
    uint64_t commandWrites = 0;
};
Model* model = nullptr;

int modelRead(const char* name)
{
    if (std::strcmp(name, "CPLD_SPI2SPIX_STATUS_REG") == 0) {
        ++model->statusReads;
        return model->status();
    }
    if (std::strcmp(name, "CPLD_SPI2SPIX_READ_DATA_CNT_REG") == 0) {
        return model->readCountBack;
    }
    if (std::strcmp(name, "CPLD_SPI2SPIX_READ_BUFFER_REG_2") == 0) {
        return model->statusByte2;
    }
    return 0;
}

int modelWrite(const char* name, int)
{
    if (std::strcmp(name, "CPLD_SPI2SPIX_COMMAND_REG") == 0) {
        ++model->commandWrites;
    }
    return 0;
}

constexpr bmc::gatesign::RegisterAccess modelAccess{modelRead, modelWrite};

// No log socket on this board: two million failure messages go nowhere.
class PemModel : public testing::Test
{
protected:
    void SetUp() override
    {
        model = &model_;
        bmc::gatesign::setRegisterAccess(&modelAccess);
    }
    void TearDown() override
    {
        bmc::gatesign::setRegisterAccess(nullptr);
        model = nullptr;
    }
    bmc::platformtest::TempBoard board_;
    Model model_;
};

TEST_F(PemModel, ACountThatDoesNotReadBackZeroFailsTheTransaction)
{
    model_.readCountBack = 4;
    unsigned char data[4] = {};
    EXPECT_EQ(send_to_cpld(LSC_READ_STATUS, data), 1);
    model_.readCountBack = 0;
    EXPECT_EQ(send_to_cpld(LSC_READ_STATUS, data), 0);
}

TEST_F(PemModel, FailedStatusReadsAreTriesThatAreNeverReady)
{
    // Three transactions fail on their first status read (their zeroed
    // words would look ready), the fourth reads a busy word, the fifth a
    // ready one. A transaction that gets through reads the status twice.
    int calls = 0;
    model_.statusByte2 = PEM_STATUS_BUSY;
    model_.status = [&] {
        ++calls;
        if (calls <= 3) {
            return -5;
        }
        if (calls == 6) {
            model_.statusByte2 = 0;
        }
        return 0x10;
    };
    EXPECT_EQ(wait_for_ready(), 0);
    EXPECT_EQ(model_.statusReads, 7u);
    EXPECT_EQ(model_.commandWrites, 2u);
}

TEST_F(PemModel, TimesOutBusy)
{
    model_.status = [] { return 0x80; };
    unsigned char data[4] = {};
    EXPECT_EQ(send_to_cpld(LSC_READ_STATUS, data), CPLDAUTH_TIMEOUT);
    EXPECT_EQ(model_.statusReads, 2'000'001u);
    EXPECT_EQ(model_.commandWrites, 0u);
}

TEST_F(PemModel, TimesOutWaitingForData)
{
    model_.status = [] { return 0; };
    unsigned char data[16] = {};
    EXPECT_EQ(read_from_cpld(data, 16), CPLDAUTH_TIMEOUT);
    EXPECT_EQ(model_.statusReads, 2'000'001u);
    model_.statusReads = 0;
    EXPECT_EQ(send_to_cpld(LSC_READ_INCR_NV, data), 1);
    EXPECT_EQ(model_.statusReads, 1 + 2'000'001u);
}

TEST_F(PemModel, TimesOutWaitingForTheDevice)
{
    model_.statusByte2 = PEM_STATUS_BUSY;
    EXPECT_EQ(wait_for_ready(), CPLDAUTH_TIMEOUT);
    EXPECT_EQ(model_.commandWrites, 2'000'001u);
    EXPECT_EQ(enable(), 1);

    // Every try failing: still 2,000,001 tries, never ready.
    model_.commandWrites = 0;
    model_.statusReads = 0;
    model_.statusByte2 = 0;
    model_.status = [] { return -5; };
    EXPECT_EQ(wait_for_ready(), CPLDAUTH_TIMEOUT);
    EXPECT_EQ(model_.statusReads, 2'000'001u);
    EXPECT_EQ(model_.commandWrites, 0u);
}

} // namespace
