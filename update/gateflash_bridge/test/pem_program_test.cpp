// Programming the secondary CPLD behind the simulated SPI bridge from a
// signed ".jedplus" payload file made by the simulator (bmcsim
// cpld-payload, the board's signer key): the device as programmed and then
// authenticated, and every way the programming stops, with what it leaves
// of the device. Files that other programs could have planted in /tmp are
// never read or written.

#include "completion.hpp"
#include "pem_program.hpp"
#include "update_board.hpp"
#include "work_dir.hpp"

#include <functional>
#include <sstream>

namespace {

using namespace bmc::gateflash_bridge;
using namespace bmc::gateflash_bridge::test;

constexpr const char* payloadFile = "/media/hostfw/cpldupdate/job/payload/sec_x7r.jedplus";
constexpr const char* pemDir = "/run/bmcsim/cpld/pem/";
constexpr int select = 1;

// A board with a programmed secondary CPLD, a pending update job and the
// machine's unzip.
class Bench
{
public:
    Bench()
    {
        keyDir();
        board_.write(CPLD_UPDATE_JOB_ID_FILE, std::string("job-1") + '\0');
        EXPECT_EQ(bmcsim(board_, "cpld-image", {"secondary", "make"}), 0);
        original_ = board_.read(std::string(pemDir) + "cfg");
        std::filesystem::create_directories(board_.at("/usr/bin"));
        std::filesystem::create_symlink("/usr/bin/unzip", board_.at(unzipProgram));
    }

    // The payload file of the secondary as it is now, then one bit of the
    // device changed, so that programming has something to put right.
    void stage(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args{"sec", payloadFile};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(bmcsim(board_, "cpld-payload", args), 0);
        ASSERT_EQ(bmcsim(board_, "cpld-image", {"secondary", "tamper"}), 0);
        tampered_ = board_.read(std::string(pemDir) + "cfg");
        ASSERT_NE(tampered_, original_);
        board_.write(std::string(pemDir) + "log", "");
        board_.log().take();
    }

    // A payload file carrying an archive made of `entries` (make_zip.py).
    void stageArchive(const std::vector<std::string>& entries)
    {
        const std::string archive = board_.at("/srv/archive.zip");
        std::filesystem::create_directories(board_.at("/srv"));
        std::vector<std::string> argv{"/usr/bin/python3", MAKE_ZIP, archive};
        argv.insert(argv.end(), entries.begin(), entries.end());
        ASSERT_EQ(run(argv), 0);
        stage({"--zip", archive});
    }

    // A JED of the secondary as it is now, in a file of its own.
    std::string jedOfDevice(const std::string& name, const std::vector<std::string>& more = {})
    {
        const std::string path = board_.at("/srv/" + name);
        std::filesystem::create_directories(board_.at("/srv"));
        std::vector<std::string> argv{"/usr/bin/python3", std::string(SIM_DIR) + "/boardsim/jed.py",
                                      path, "--board", board_.files().root()};
        argv.insert(argv.end(), more.begin(), more.end());
        EXPECT_EQ(run(argv), 0);
        return path;
    }

    std::vector<std::string> bridgeLog(const std::string& text) const
    {
        std::vector<std::string> out;
        std::istringstream in(board_.read(std::string(pemDir) + "log"));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::string cfg() const { return board_.read(std::string(pemDir) + "cfg"); }
    uint8_t stateByte(std::size_t at) const
    {
        const std::string s = board_.read(std::string(pemDir) + "state");
        return s.size() > at ? static_cast<uint8_t>(s[at]) : 0;
    }

    // Whether an erase reached the device (sent and not refused).
    bool erased() const
    {
        for (const auto& line : bridgeLog("ISC_ERASE")) {
            if (line.find("refused") == std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Work directories left behind.
    std::size_t workDirs() const
    {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(board_.at(workRoot), ec);
             !ec && it != std::filesystem::directory_iterator(); ++it) {
            ++n;
        }
        return n;
    }

    Board board_;
    std::string original_;
    std::string tampered_;
};

class Programming : public testing::Test, public Bench
{};

TEST_F(Programming, ProgramsTheDeviceFromItsPayload)
{
    stage();
    EXPECT_EQ(pem_auth(select), CPLDAUTH_FAILURE);
    board_.write(std::string(pemDir) + "log", "");

    // What a program in /tmp might have left for us: never read, never
    // written through.
    board_.write("/tmp/cpld-auth/x.jed", "not a JED");
    board_.write("/srv/victim", "keep");
    std::filesystem::create_symlink(board_.at("/srv/victim"), board_.at("/tmp/cpld_output.tmp"));

    ASSERT_EQ(pem_cpld_jed_file_prep(select), pemProgrammed);
    EXPECT_TRUE(cfg() == original_) << "not programmed with the payload's image";
    EXPECT_EQ(board_.log().count("[pem_program]: Finished Programing."), 1);
    EXPECT_EQ(stateByte(10), 0) << "left in programming mode";
    EXPECT_EQ(stateByte(12), 1) << "done bit";
    EXPECT_EQ(bridgeLog("ISC_ERASE").size(), 1u);
    EXPECT_EQ(bridgeLog("LSC_PROG_INCR_NV").size(), 3198u + 32);
    EXPECT_EQ(bridgeLog("refused").size(), 0u);
    EXPECT_EQ(pem_auth(select), CPLDAUTH_SUCCESS);

    EXPECT_EQ(board_.read("/tmp/cpld-auth/x.jed"), "not a JED");
    EXPECT_EQ(board_.read("/srv/victim"), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(board_.at("/tmp/cpld_output.tmp")));
    EXPECT_EQ(workDirs(), 0u);
}

TEST_F(Programming, AFlippedBitIsFoundOnReadBack)
{
    stage();
    ASSERT_EQ(bmcsim(board_, "cpld-image", {"secondary", "corrupt-page", "2"}), 0);
    EXPECT_EQ(pem_cpld_jed_file_prep(select), pemVerifyMismatch);
    const auto messages = board_.log().take();
    auto logged = [&messages](const std::string& text) {
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(logged("[verify_section]: Failed Verify CFG"), 1);
    // Bit 0 of the page's first byte: byte 32 of the image, page 2.
    EXPECT_EQ(logged("image_buff[32]"), 1);
    EXPECT_EQ(logged(", i = 2"), 1);
    EXPECT_EQ(bridgeLog("ISC_PROGRAM_DONE").size(), 0u);
    EXPECT_EQ(stateByte(12), 0) << "done bit";
    EXPECT_EQ(workDirs(), 0u);
}

TEST(Failures, StopProgrammingBeforeOrWhereTheyHappen)
{
    struct Case
    {
        const char* name;
        std::function<void(Bench&)> arrange;
        int result;
        bool erased; // the device was erased
        const char* logged;
    };
    const Case cases[] = {
        {"enable fails: no erase is sent",
         [](Bench& t) {
             t.stage();
             ASSERT_EQ(bmcsim(t.board_, "cpld-image", {"secondary", "fail-row", "1"}), 0);
         },
         1, false, "[pem_program]: Error programming on CPLD select: 1"},
        {"write protected: the erase is refused",
         [](Bench& t) {
             t.stage();
             t.board_.poke("cpld/pem/state", 128, 7, {PEM_RESET_VALUE});
         },
         1, false, "[erase]: Error Erasing."},
        {"a page fails",
         [](Bench& t) {
             t.stage();
             ASSERT_EQ(bmcsim(t.board_, "cpld-image",
                              {"secondary", "fail-row", "7", "1", "--after", "5"}),
                       0);
         },
         1, true, "[program_section]: Error sending program opcode on page: 5"},
        {"the usercode is not taken",
         [](Bench& t) {
             t.stage();
             ASSERT_EQ(bmcsim(t.board_, "cpld-image", {"secondary", "fail-row", "14"}), 0);
         },
         1, true, "[program_usercode]: Error sending program usercode opcode"},
        {"no unzip",
         [](Bench& t) {
             t.stage();
             std::filesystem::remove(t.board_.at(unzipProgram));
         },
         pemNotExtracted, false, "[unZip]: Error Extracting"},
        {"the archive's JED is a link",
         [](Bench& t) {
             t.board_.write("/srv/secret.jed", Board::readFile(t.jedOfDevice("device.jed")));
             t.stageArchive({"sec.jed@" + t.board_.at("/srv/secret.jed")});
         },
         pemNoJedFound, false, "[find_in_dir]: Not a regular file, skipped: sec.jed"},
        // unzip drops the "../": the file lands in the work directory.
        {"the archive names ../x.jed",
         [](Bench& t) { t.stageArchive({"../x.jed=" + t.jedOfDevice("device.jed")}); },
         pemProgrammed, true, "[pem_program]: Finished Programing."},
        {"two JEDs: the first by name is taken",
         [](Bench& t) {
             // a.jed is for a device of another size.
             t.stageArchive({"b.jed=" + t.jedOfDevice("device.jed"),
                             "a.jed=" + t.jedOfDevice("small.jed", {"--cfg-lines", "100"})});
         },
         1, false, "[pem_cpld_jed_file_prep]: Failed to parse JED"},
        // The secondary's own signed contents with the UFM section first:
        // refused before anything is erased.
        {"the device's own JED, UFM before CFG",
         [](Bench& t) {
             t.stageArchive({"sec.jed=" + t.jedOfDevice("device.jed", {"--ufm-first"})});
         },
         1, false, "[check_jed_fit]: JED CFG section does not come first"},
        {"no JED in the archive",
         [](Bench& t) {
             t.board_.write("/srv/readme.txt", "notes");
             t.stageArchive({"readme.txt=" + t.board_.at("/srv/readme.txt")});
         },
         pemNoJedFound, false, "Failed to find file in dir"},
        {"the payload file tampered", [](Bench& t) { t.stage({"--tamper"}); }, pemFileNotVerified,
         false, "[pem_cpld_jed_file_prep]: Failed file authentication"},
        {"no payload file",
         [](Bench& t) {
             t.stage();
             std::filesystem::remove(t.board_.at(payloadFile));
         },
         pemFileNotVerified, false, "Failed find sec file in base path"},
        {"no payload directory",
         [](Bench& t) {
             t.stage();
             std::filesystem::remove_all(t.board_.at("/media/hostfw/cpldupdate"));
         },
         pemNoPayload, false, "Failed find base path for files"},
        {"the device unknown",
         [](Bench& t) {
             t.stage();
             t.board_.write(std::string(pemDir) + "id", std::string("\x12\x34\x56\x78", 4));
         },
         1, false, "Failed to find DeviceID on CPLD select: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench t;
        c.arrange(t);
        t.board_.log().take();
        EXPECT_EQ(pem_cpld_jed_file_prep(select), c.result);
        EXPECT_EQ(t.board_.log().count(c.logged), 1) << c.logged;
        EXPECT_EQ(t.erased(), c.erased);
        if (!c.erased) {
            EXPECT_TRUE(t.cfg() == t.tampered_) << "the device changed";
        }
        EXPECT_EQ(t.workDirs(), 0u);
        // Nothing of the archive landed outside the work directory.
        EXPECT_FALSE(std::filesystem::exists(t.board_.at(std::string(workRoot) + "/x.jed")));
        EXPECT_FALSE(std::filesystem::exists(t.board_.at("/run/x.jed")));
    }
}

TEST_F(Programming, WriteProtection)
{
    ASSERT_EQ(lock_pem_wp(), 0);
    EXPECT_EQ(stateByte(7), PEM_RESET_VALUE);
    EXPECT_EQ(bridgeLog("NOOP").size(), 1u);
    EXPECT_EQ(board_.log().count("[lock_pem_wp]: Write Protect Done."), 1);

    ASSERT_EQ(bmcsim(board_, "cpld-image", {"secondary", "fail-row", "16"}), 0);
    EXPECT_EQ(lock_pem_wp(), 1);
    EXPECT_EQ(board_.log().count("[lock_pem_wp]: Error sending NOOP opcode for write protect"), 1);

    failNumber(board_, 1728);
    EXPECT_EQ(lock_pem_wp(), 1);
    EXPECT_EQ(board_.log().count("[lock_pem_wp]: Failed to set write protect"), 1);
}

// The secondary pass of the update check on a board of two CPLDs: each
// secondary CPLD between an unlock and a lock of the bridge's write
// protection, the request bits cleared, and the virtual AC cycle asked for
// only when every one was programmed and locked.
TEST(SecondaryPass, ProgramsLocksAndAsksForTheAcCycle)
{
    constexpr int virtualAcPin = 85;
    struct Case
    {
        const char* name;
        std::function<void(Bench&)> arrange;
        int exitValue;
        int failedMask;
        bool programmed;
        bool virtualAc;
    };
    const Case cases[] = {
        {"programmed and locked", [](Bench& t) { t.stage(); }, 0, 0, true, true},
        {"the payload file not verified", [](Bench& t) { t.stage({"--tamper"}); },
         pemFileNotVerified, 0x02, false, false},
        {"the write protection not cleared",
         [](Bench& t) {
             t.stage();
             failNumber(t.board_, 1728);
         },
         29, 0x02, false, false},
        {"the write protection not set again",
         [](Bench& t) {
             t.stage();
             // The bridge reset's NOOP goes through, the lock's does not.
             ASSERT_EQ(bmcsim(t.board_, "cpld-image",
                              {"secondary", "fail-row", "16", "1", "--after", "1"}),
                       0);
         },
         29, 0x02, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench t;
        t.board_.write(LINUX_CPLD_STATUS_FILE, std::string("PASS_update_req") + '\0');
        setNumber(t.board_, updateRequest, 0x02);
        c.arrange(t);
        const SecondaryPass pass = secondary_pass(2);
        EXPECT_EQ(pass.exitValue, c.exitValue);
        EXPECT_EQ(pass.failedMask, c.failedMask);
        EXPECT_EQ(t.cfg() == t.original_, c.programmed);
        EXPECT_EQ(number(t.board_, updateRequest), 0) << "request bits left set";
        EXPECT_EQ(number(t.board_, virtualAcPin), c.virtualAc ? 1 : 0);
        EXPECT_EQ(t.board_.read(LINUX_CPLD_STATUS_FILE),
                  std::string(c.virtualAc ? "PASS_update_vacpending" : "PASS_update_req") + '\0');
        if (c.failedMask == 0) {
            EXPECT_EQ(t.stateByte(7), PEM_RESET_VALUE) << "left writable";
        }
    }
}

} // namespace
