// CPLD recovery up to the request: the image search, the signature check of
// the files, the raw copy, the request bits and the states a failure
// leaves, and the run lock. Files are signed here with the openssl command
// line. What follows the request (the host, the reset) needs the board's
// bus: tests/integration/test_gatesig.py.

#include "gatesign/gatesign.h"
#include "helpers.hpp"
#include "pinmap/pinmap.hpp"
#include "platformtest/board.hpp"
#include "segmem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

namespace {

using bmc::gatesign::test::Board;
using bmc::gatesign::test::run;
using namespace std::string_literals;

constexpr const char* statusFile = LINUX_CPLD_STATUS_FILE;
constexpr const char* recoveryDir = "/media/hostfw/27763/recovery/payload/";
constexpr const char* updateDir = "/media/hostfw/cpldupdate/job/payload/";
constexpr std::size_t rawSize = CPLD_RAW_IMAGE_SIZE;

std::string stored(const std::string& text)
{
    return text + '\0';
}

// The signer's key pair, made once for the test program.
std::string& keyDir()
{
    static std::string dir;
    return dir;
}

// `size` bytes: a body of `fill` bytes (with a position pattern), then
// the signer's 512-byte signature of it.
std::string signedFile(std::size_t size, char fill)
{
    std::string body(size - CPLD_SIGNATURE_SIZE, fill);
    for (std::size_t i = 0; i < body.size(); i += 4096) {
        body[i] = static_cast<char>(i / 4096);
    }
    const std::string bodyFile = keyDir() + "/body";
    std::ofstream(bodyFile, std::ios::binary) << body;
    EXPECT_EQ(run({"/usr/bin/openssl", "dgst", "-sha256", "-sign", keyDir() + "/signer.pem", "-out",
                   keyDir() + "/sig", bodyFile}),
              0);
    return body + Board::readFile(keyDir() + "/sig");
}

class Recovery : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/recovery.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        keyDir() = dir_;
        ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                       "rsa_keygen_bits:4096", "-out", dir_ + "/signer.pem"}),
                  0);
        ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-in", dir_ + "/signer.pem", "-pubout", "-out",
                       dir_ + "/cpld.pub"}),
                  0);
        good_ = signedFile(rawSize, 0x5A);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    void SetUp() override
    {
        board_.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(dir_ + "/cpld.pub"));
        board_.write(statusFile, stored("FAIL_auth"));
        makeDevice();
    }

    // The raw device, 48 MiB of zeros.
    void makeDevice() const
    {
        board_.write(CPLD_RAW_DEVICE, "");
        std::filesystem::resize_file(board_.at(CPLD_RAW_DEVICE), CPLD_RAW_OFFSET + rawSize);
    }

    std::string rawCopy() const
    {
        const std::string device = board_.read(CPLD_RAW_DEVICE);
        if (device.size() < CPLD_RAW_OFFSET + rawSize) {
            return {};
        }
        return device.substr(CPLD_RAW_OFFSET, rawSize);
    }

    static uint8_t flag(int offset)
    {
        uint8_t value = 0xEE;
        EXPECT_EQ(Quor_shm_memread(33, &value, offset, 1), 0);
        return value;
    }

    static std::string dir_;
    static std::string good_;
    Board board_;
};

std::string Recovery::dir_;
std::string Recovery::good_;

// The message codes of the board's event log, in order.
std::vector<std::string> eventCodes(const Board& board)
{
    std::vector<std::string> codes;
    std::istringstream in(board.read("/var/log/redfish"));
    for (std::string line; std::getline(in, line);) {
        const auto id = line.find("Quor.1.0.");
        if (id != std::string::npos) {
            codes.push_back(line.substr(id + 9, line.find(',', id) - id - 9));
        }
    }
    return codes;
}

struct RecoveryCase
{
    std::string name;
    std::function<void(const Board&, const std::string& good)> arrange;
    int option;
    int result;
    std::string statusAfter; // LinuxCPLDStatus after the call
    bool copied;             // the raw device holds the good image
    uint8_t busyAfter = 0;   // segment 33 byte 4
    std::vector<std::string> events = {};
    std::string logged = {}; // a message the run wrote
};

// Requests that end before the host is touched. Option 2 is not a recovery
// option: the request ends with 17 right after the files were verified and
// copied, so the cases that find good files use it to stop there.
std::vector<RecoveryCase> recoveryCases()
{
    const auto file = [](std::string path, std::function<std::string(const std::string&)> make) {
        return [path, make](const Board& b, const std::string& good) { b.write(path, make(good)); };
    };
    const auto same = [](const std::string& good) { return good; };
    const auto good = file(recoveryDir + "pri_x7r.jbcplus"s, same);
    return {
        {"an update or recovery in progress, user request",
         [](const Board& b, const std::string&) { b.poke("shm/seg33", 4096, 4, {1}); },
         1,
         1,
         stored("FAIL_auth"),
         false,
         1,
         {"SWC9020"},
         "Exiting recovery, already in progress"},
        {"an update or recovery in progress, automatic",
         [](const Board& b, const std::string&) { b.poke("shm/seg33", 4096, 4, {1}); }, 0, 1,
         stored("FAIL_auth"), false, 1},
        {"no payload root",
         [](const Board&, const std::string&) {},
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "File not present"},
        {"no payload directory",
         [](const Board& b, const std::string& g) {
             b.write("/media/hostfw/27763/recovery/pri_x7r.jbcplus", g);
         },
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "No directory found"},
        {"no primary image",
         file(recoveryDir + "sec_x7r.jedplus"s, same),
         1,
         1,
         stored("FAIL_usrrecover"),
         false,
         0,
         {"SWC9020"},
         "CPLD File pri is missing"},
        {"an image of 1024 bytes",
         file(recoveryDir + "pri_x7r.jbcplus"s,
              [](const std::string&) { return signedFile(1024, 1); }),
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "too small"},
        {"a tampered image",
         file(recoveryDir + "pri_x7r.jbcplus"s,
              [](std::string g) {
                  g[1000] ^= 0x01;
                  return g;
              }),
         1,
         1,
         stored("FAIL_usrrecover"),
         false,
         0,
         {"SWC9020"},
         "CPLD File pri Auth failed"},
        // Verified, but not the size the boot loader takes: nothing is
        // requested from stale flash.
        {"an image of 524289 bytes",
         file(recoveryDir + "pri_x7r.jbcplus"s,
              [](const std::string&) { return signedFile(rawSize + 1, 2); }),
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "File not 512kb"},
        {"no raw device",
         [good](const Board& b, const std::string& g) {
             good(b, g);
             std::filesystem::remove(b.at(CPLD_RAW_DEVICE));
         },
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "fd open failed"},
        {"a link to a good image is not taken",
         [](const Board& b, const std::string& g) {
             b.write("/media/hostfw/elsewhere/pri_x7r.jbcplus", g);
             std::filesystem::create_directories(b.at(recoveryDir));
             std::filesystem::create_symlink(b.at("/media/hostfw/elsewhere/pri_x7r.jbcplus"),
                                             b.at(recoveryDir + "pri_x7r.jbcplus"s));
         },
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "CPLD File pri is missing"},
        {"a good image", good, 2, 17, stored("FAIL_auth"), true, 0, {}, "Invalid Recovery Option"},
        // The name must end with the extension and hold the prefix; a
        // directory of that name is no file.
        {"names",
         [](const Board& b, const std::string& g) {
             std::filesystem::create_directories(b.at(recoveryDir + "a_pri.jbcplus"s));
             b.write(recoveryDir + "b_pri.jbcplus.old"s, g);
             b.write(recoveryDir + "c.jbcplus"s, g);
             b.write("/media/hostfw/elsewhere/pri.jbcplus", g);
             std::filesystem::create_symlink(b.at("/media/hostfw/elsewhere/pri.jbcplus"),
                                             b.at(recoveryDir + "d_pri.jbcplus"s));
             b.write(recoveryDir + "e_pri.jbcplus"s, g);
         },
         2,
         17,
         stored("FAIL_auth"),
         true,
         0,
         {},
         "File found: /media/hostfw/27763/recovery/payload/e_pri.jbcplus"},
        // Payload directories and files are taken in name order.
        {"name order",
         [](const Board& b, const std::string& g) {
             std::string bad = g;
             bad[10] ^= 0x01;
             b.write("/media/hostfw/27763/b/payload/pri_x7r.jbcplus", g);
             b.write("/media/hostfw/27763/a/payload/pri_b.jbcplus", bad);
             b.write("/media/hostfw/27763/a/payload/pri_a.jbcplus", g);
         },
         2,
         17,
         stored("FAIL_auth"),
         true,
         0,
         {},
         "File found: /media/hostfw/27763/a/payload/pri_a.jbcplus"},
        {"a path over 255 characters is not cut",
         [](const Board& b, const std::string& g) {
             const std::string name(240, 'd');
             b.write("/media/hostfw/27763/" + name + "/payload/pri_x7r.jbcplus", g);
         },
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "No directory found"},
        // A board that never ran an update has no job id file: no job.
        {"no job id file", good, 2, 17, stored("FAIL_auth"), true},
        {"an empty job id",
         [good](const Board& b, const std::string& g) {
             good(b, g);
             b.write(CPLD_UPDATE_JOB_ID_FILE, stored(""));
         },
         2, 17, stored("FAIL_auth"), true},
        {"a pending job searches the update's payload",
         [good](const Board& b, const std::string& g) {
             good(b, g);
             b.write(CPLD_UPDATE_JOB_ID_FILE, stored("7"));
         },
         0,
         1,
         stored("FAIL_recover"),
         false,
         0,
         {},
         "Cpld Update PEM path, not recovery"},
        {"the update's payload",
         [](const Board& b, const std::string& g) {
             b.write(CPLD_UPDATE_JOB_ID_FILE, stored("7"));
             b.write(updateDir + "pri_x7r.jbcplus"s, g);
         },
         2, 17, stored("FAIL_auth"), true},
        {"the request bits cannot be written",
         [good](const Board& b, const std::string& g) {
             good(b, g);
             b.poke("cpld/fail", 2048, 1893, {1});
         },
         0,
         16,
         stored("FAIL_auth"),
         true,
         0,
         {},
         "CPLD_UPD_REQ_OFFSET set failed"},
    };
}

TEST_F(Recovery, EndsAsTheImagesTheBusyFlagAndTheBitsAllow)
{
    for (const auto& c : recoveryCases()) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(dir_ + "/cpld.pub"));
        board.write(statusFile, stored("FAIL_auth"));
        board.write(CPLD_RAW_DEVICE, "");
        std::filesystem::resize_file(board.at(CPLD_RAW_DEVICE), CPLD_RAW_OFFSET + rawSize);
        c.arrange(board, good_);
        board.log().take();

        EXPECT_EQ(cpld_recovery(c.option, 0x01), c.result);

        EXPECT_EQ(board.read(statusFile), c.statusAfter);
        const std::string device = board.read(CPLD_RAW_DEVICE);
        if (c.copied) {
            ASSERT_EQ(device.size(), CPLD_RAW_OFFSET + rawSize);
            EXPECT_TRUE(device.compare(CPLD_RAW_OFFSET, rawSize, good_) == 0);
        } else if (!device.empty()) {
            EXPECT_EQ(device.find_first_not_of('\0'), std::string::npos);
        } else {
            // Never made in the device's place.
            EXPECT_FALSE(board.exists(CPLD_RAW_DEVICE));
        }
        uint8_t busy = 0xEE;
        EXPECT_EQ(Quor_shm_memread(33, &busy, 4, 1), 0);
        EXPECT_EQ(busy, c.busyAfter);
        if (c.result != 16) {
            EXPECT_EQ(BMC_ReadGroup(CPLD_UPD_REQ_GROUP), 0);
        }
        EXPECT_EQ(eventCodes(board), c.events);
        const auto messages = board.log().take();
        bool found = c.logged.empty();
        for (const auto& m : messages) {
            found = found || m.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(found) << "no message with: " << c.logged;
        const std::string exit = "<<<<<< EXIT: " + std::to_string(c.result);
        EXPECT_NE(
            std::find_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(exit) != std::string::npos; }),
            messages.end());
    }
}

TEST_F(Recovery, FileRoutinesGiveTheirCodes)
{
    const std::string dir = "/media/hostfw/27763/r/payload/";
    board_.write(dir + "good.jbcplus", good_);
    board_.write(dir + "small.jbcplus", good_.substr(0, 1024));
    std::string bad = good_;
    bad[rawSize - 1] ^= 0x01; // the signature's last byte
    board_.write(dir + "bad.jbcplus", bad);
    std::filesystem::create_symlink(board_.at(dir + "good.jbcplus"), board_.at(dir + "link"));
    board_.write(dir + "long.jbcplus", signedFile(rawSize + 512, 3));

    const struct
    {
        std::string file;
        int authenticated;
        int copied;
    } cases[] = {
        {"good.jbcplus", 29, 0},
        {"bad.jbcplus", 28, 0},
        {"small.jbcplus", 24, 1},
        {"missing", 22, 1},
        {"link", 22, 1},
        {"long.jbcplus", 29, 1},
        {"", 23, 1}, // the directory itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        makeDevice();
        EXPECT_EQ(authenticate_plusfile((dir + c.file).c_str()), c.authenticated);
        EXPECT_EQ(copy_jbcplus_to_raw((dir + c.file).c_str()), c.copied);
        const std::string device = board_.read(CPLD_RAW_DEVICE);
        ASSERT_EQ(device.size(), CPLD_RAW_OFFSET + rawSize);
        if (c.copied == 0) {
            EXPECT_EQ(rawCopy(), board_.read(dir + c.file));
        } else {
            EXPECT_EQ(device.find_first_not_of('\0'), std::string::npos);
        }
        // Nothing before the copy's place is written.
        EXPECT_EQ(device.substr(0, CPLD_RAW_OFFSET).find_first_not_of('\0'), std::string::npos);
    }
}

TEST_F(Recovery, SubstringsPerCpld)
{
    const struct
    {
        int select;
        int result;
        const char* prefix;
        const char* extension;
    } cases[] = {
        {0, 0, "xpri", "x.jbcplus"}, {1, 0, "xsec", "x.jedplus"}, {2, 0, "xtri", "x.jedplus"},
        {3, 0, "xqua", "x.jedplus"}, {4, 30, "x", "x"},           {-1, 30, "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        char prefix[CPLD_SUBSTRING_SIZE] = "x";
        char extension[CPLD_SUBSTRING_SIZE] = "x";
        EXPECT_EQ(find_substrings_by_cpld_select(c.select, prefix, extension), c.result);
        EXPECT_STREQ(prefix, c.prefix);
        EXPECT_STREQ(extension, c.extension);
    }
    // A full buffer is not overrun.
    char full[CPLD_SUBSTRING_SIZE];
    std::memset(full, 'a', sizeof(full) - 1);
    full[sizeof(full) - 1] = '\0';
    char extension[CPLD_SUBSTRING_SIZE] = {};
    EXPECT_EQ(find_substrings_by_cpld_select(0, full, extension), 0);
    EXPECT_EQ(std::strlen(full), sizeof(full) - 1);
}

TEST_F(Recovery, FailureStatusPerOption)
{
    const struct
    {
        int option;
        std::string status;
        std::vector<std::string> events;
    } cases[] = {
        {0, stored("FAIL_recover"), {}},
        {1, stored("FAIL_usrrecover"), {"SWC9020"}},
        {5, stored("FAIL_auth"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Board board;
        board.write(statusFile, stored("FAIL_auth"));
        EXPECT_EQ(fail_recovery_status(c.option), 0);
        EXPECT_EQ(board.read(statusFile), c.status);
        EXPECT_EQ(eventCodes(board), c.events);
    }
    // The state cannot be written: its directory is a file.
    Board board;
    board.write("/var/lib/cpld-auth", "");
    EXPECT_EQ(fail_recovery_status(0), 18);
}

// The record of this boot's recovery request, as a run that finds it
// after the recovery's process ended: a request that holds the update-busy
// flag (which no controller reset leaves set) is undone, anything else is
// left alone; the record is emptied either way.
TEST_F(Recovery, AnInterruptedRequestIsUndoneFromItsRecord)
{
    const struct
    {
        std::string name;
        std::optional<std::string> record; // nullopt: no record file
        uint8_t busy;
        std::string status;
        int undone;
        std::string statusAfter;
        uint8_t busyAfter;
        int bitsAfter;
        std::vector<std::string> events;
    } cases[] = {
        {"no record: an update holds the flag",
         std::nullopt,
         1,
         "PASS_update_req",
         CPLD_RECOVERY_NONE,
         "PASS_update_req",
         1,
         1,
         {}},
        {"an empty record: no request",
         "",
         1,
         "PASS_recover_req",
         CPLD_RECOVERY_NONE,
         "PASS_recover_req",
         1,
         1,
         {}},
        {"automatic, waiting for its reset",
         "auto taken\n",
         1,
         "PASS_recover_req",
         CPLD_RECOVERY_AUTO,
         "FAIL_recover",
         0,
         0,
         {}},
        {"automatic, before its request bits",
         "auto taken\n",
         1,
         "FAIL_auth",
         CPLD_RECOVERY_AUTO,
         "FAIL_recover",
         0,
         0,
         {}},
        {"user, waiting for its reset",
         "user taken\n",
         1,
         "PASS_usrrecover_req",
         CPLD_RECOVERY_USER,
         "FAIL_usrrecover",
         0,
         0,
         // The failure recorded, then the state logged once undone.
         {"SWC9020", "SWC9020"}},
        // It never took the flag: the one set is an update's.
        {"user, ended before it took the flag",
         "user asked\n",
         1,
         "PASS_update_req",
         CPLD_RECOVERY_NONE,
         "PASS_update_req",
         1,
         1,
         {}},
        {"automatic, the flag given back",
         "auto taken\n",
         0,
         "FAIL_recover",
         CPLD_RECOVERY_NONE,
         "FAIL_recover",
         0,
         1,
         {}},
        {"not a record",
         "auto later\n",
         1,
         "PASS_recover_req",
         CPLD_RECOVERY_NONE,
         "PASS_recover_req",
         1,
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write(statusFile, stored(c.status));
        if (c.record) {
            board.write(CPLD_RECOVERY_RECORD_FILE, *c.record);
        }
        board.poke("shm/seg33", 4096, 4, {c.busy});
        ASSERT_EQ(BMC_WriteToGroup(CPLD_UPD_REQ_GROUP, 1), 0);

        EXPECT_EQ(cpld_recovery_undo_interrupted(), c.undone);

        EXPECT_EQ(board.read(statusFile), stored(c.statusAfter));
        EXPECT_EQ(flag(4), c.busyAfter);
        EXPECT_EQ(BMC_ReadGroup(CPLD_UPD_REQ_GROUP), c.bitsAfter);
        EXPECT_EQ(eventCodes(board), c.events);
        if (c.record) {
            EXPECT_EQ(board.read(CPLD_RECOVERY_RECORD_FILE), "");
        }
    }
}

// A recorded recovery leaves no record once it returns, refused or failed.
TEST_F(Recovery, ARecordedRecoveryEmptiesItsRecordWhenItReturns)
{
    std::filesystem::create_directories(board_.at("/run"));
    board_.write(CPLD_RECOVERY_RECORD_FILE, "");
    // No payload root: the request fails after the flag was taken.
    EXPECT_EQ(cpld_recovery_recorded(CPLD_RECOVERY_AUTO, 0x01), 1);
    EXPECT_EQ(board_.read(statusFile), stored("FAIL_recover"));
    EXPECT_EQ(board_.read(CPLD_RECOVERY_RECORD_FILE), "");
    EXPECT_EQ(flag(4), 0);
    // An update holds the flag: refused, the record emptied, the flag kept
    // and not taken for the recovery's.
    board_.poke("shm/seg33", 4096, 4, {1});
    EXPECT_EQ(cpld_recovery_recorded(CPLD_RECOVERY_USER, 0), 1);
    EXPECT_EQ(board_.read(CPLD_RECOVERY_RECORD_FILE), "");
    EXPECT_EQ(flag(4), 1);
    EXPECT_EQ(cpld_recovery_undo_interrupted(), CPLD_RECOVERY_NONE);
    EXPECT_EQ(flag(4), 1);
}

// One run at a time across processes: another process finds the lock
// held, and the update-busy flag is not set behind a run's back.
TEST_F(Recovery, RunLockKeepsOtherProcessesOut)
{
    const auto other = [](const char* what) { return run({GATESIGN_PROBE, what}); };
    ASSERT_EQ(cpld_run_lock(0), 0);
    EXPECT_EQ(cpld_run_lock(0), 0); // held again by this process
    EXPECT_EQ(cpld_update_shm_check_n_set(), 0);
    EXPECT_EQ(flag(4), 1);
    cpld_update_shm_clear();

    EXPECT_EQ(other("lock"), CPLDAUTH_BUSY);
    EXPECT_EQ(other("busy"), CPLDAUTH_UPDATE_IN_PROGRESS);
    EXPECT_EQ(flag(4), 0);

    cpld_run_unlock();
    EXPECT_EQ(other("lock"), CPLDAUTH_BUSY);
    cpld_run_unlock();
    EXPECT_EQ(other("lock"), 0);
    EXPECT_EQ(other("busy"), 0);
    EXPECT_EQ(flag(4), 1);
}

// The lock file is not followed out of /run.
TEST_F(Recovery, RunLockRefusesALink)
{
    std::filesystem::create_directories(board_.at("/run"));
    board_.write("/tmp/elsewhere", "");
    std::filesystem::create_symlink(board_.at("/tmp/elsewhere"), board_.at(CPLD_RUN_LOCK_FILE));
    EXPECT_EQ(cpld_run_lock(0), 1);
    EXPECT_EQ(cpld_update_shm_check_n_set(), CPLDAUTH_SHM_READ_ERROR);
    EXPECT_EQ(flag(4), 0);
}

} // namespace
