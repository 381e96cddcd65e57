// The check of a staged payload: each file's header against the board
// (CPLD count, the primary image's version against the board's minimum),
// its signature, what reaches the raw flash area, and files that must not
// be read at all (a FIFO, a link, a path too long for its buffer).

#include "payload_check.hpp"
#include "update_board.hpp"
#include "update_state.hpp"

#include <functional>
#include <sys/stat.h>

namespace {

using namespace bmc::gateflash_bridge;
using namespace bmc::gateflash_bridge::test;

constexpr const char* staged = "/media/hostfw/cpldupdate/V1";
// Has to stay `staged` plus "/payload/": the tests write files here but pass `staged`, and
// check_payload_and_header adds the subdirectory itself.
constexpr const char* payloadDir = "/media/hostfw/cpldupdate/V1/payload/";

struct Case
{
    const char* name;
    std::function<void(Board&)> arrange;
    int result;              // check_payload_and_header
    int fileCode;            // the code logged for a refused file, 0 none
    // Can be set for a payload that is refused or miscounted as a whole, because a good file is
    // copied even when the payload's result is bad.
    const char* copied;      // the payload file the raw flash area holds after, or null
    const char* logged = ""; // a message logged
};

void put(Board& board, const std::string& name, const std::string& content)
{
    board.write(payloadDir + name, content);
}

// The defaults make a file that the board set up in Headers accepts: version 0x124 equals its
// minimum, the count is 1, and the size fills the raw area exactly. The order of the parameters
// differs from payloadFile, which takes the level first.
std::string primary(int32_t version = 0x124, int32_t count = 1, const std::string& level = "pri",
                    const std::string& type = "jbc", std::size_t size = rawSize)
{
    return payloadFile(level, version, count, type, size);
}

// Made once: signing takes a moment.
const std::string& goodPrimary()
{
    static const std::string file = primary();
    return file;
}

// Takes the file by value, so the shared goodPrimary() stays as it was. The changed bit sits in
// the middle, at byte 262144 of 524288, far behind the 56 header bytes: the header still reads
// well and the signature check is what fails.
std::string flipped(std::string file)
{
    file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x01);
    return file;
}

// Each case gets a new board with the key, current version 0x123, minimum 0x124 and a raw device.
// `arrange` runs after that, so it can replace any of these, and the check then runs once on the
// result.
TEST(Payload, Headers)
{
    const Case cases[] = {
        {"empty payload directory",
         [](Board& b) { b.write(std::string(payloadDir) + ".keep", ""); }, payloadCountMismatch, 0,
         nullptr, "Payload file count vs dts cpld quantity mismatch"},
        {"primary at the board's minimum",
         [](Board& b) { put(b, "pri_x7r.jbcplus", goodPrimary()); }, payloadAccepted, 0,
         "pri_x7r.jbcplus", "New filename: pri.jbcplus"},
        {"primary below the board's minimum",
         [](Board& b) {
             // Replaces the loop's minimum of 0x124, which leaves the file's 0x124 one below what
             // is allowed.
             setVersions(b, 0x123, 0x125);
             put(b, "pri_x7r.jbcplus", goodPrimary());
         },
         payloadRefused, headerTooOld, nullptr, "Cpld version lower than allowed min version"},
        {"CPLD count 2 on a board of one",
         [](Board& b) { put(b, "pri_x7r.jbcplus", primary(0x124, 2)); }, payloadRefused,
         headerCountMismatch, nullptr, "Cpld header / dts cnt mismatch"},
        {"level with a space",
         [](Board& b) { put(b, "pri_x7r.jbcplus", primary(0x124, 1, "pri x7r board")); },
         payloadAccepted, 0, "pri_x7r.jbcplus", "New filename: pri.jbcplus"},
        {"a name without plus is ignored",
         [](Board& b) {
             put(b, "pri_x7r.jbcplus", goodPrimary());
             // The name does not contain "plus", so the file is neither read as a payload nor
             // counted against the one CPLD.
             put(b, "notes.txt", "release notes");
         },
         payloadAccepted, 0, "pri_x7r.jbcplus"},
        {"any name with plus counts",
         [](Board& b) {
             put(b, "pri_x7r.jbcplus", goodPrimary());
             // Its 13 bytes end before the header's integers do. The payload is refused for it,
             // yet the good image beside it still reaches the raw area.
             put(b, "plus.txt", "release notes");
         },
         payloadRefused, headerShort, "pri_x7r.jbcplus", "Error fread int"},
        {"a secondary's zipped JED",
         [](Board& b) { put(b, "sec_x7r.jedplus", primary(0x1, 1, "sec", "zip", 4096)); },
         payloadRefused, headerZippedJed, nullptr, "New filename: sec.jedplus"},
        {"a secondary's level skips the version check",
         [](Board& b) {
             // With MINOR_REV unreadable a primary is refused as headerNotVerified. Here the code
             // stays headerZippedJed, which shows that the versions do not decide for a secondary.
             failNumber(b, minorRev);
             failNumber(b, minMinorRev);
             put(b, "sec_x7r.jedplus", primary(0x1, 1, "sec", "zip", 4096));
         },
         payloadRefused, headerZippedJed, nullptr},
        {"a secondary's level, not a zip, is not copied",
         [](Board& b) { put(b, "sec_x7r.jbcplus", primary(0x1, 1, "sec", "jbc")); }, payloadRefused,
         headerZippedJed, nullptr, "Not a primary .jbcplus image"},
        {"a primary image not named .jbcplus is not copied",
         [](Board& b) { put(b, "pri_x7r.jedplus", goodPrimary()); }, payloadRefused,
         headerZippedJed, nullptr, "Not a primary .jbcplus image"},
        {"MINOR_REV unreadable",
         [](Board& b) {
             failNumber(b, minorRev);
             put(b, "pri_x7r.jbcplus", goodPrimary());
         },
         payloadRefused, headerNotVerified, nullptr, "Current CPLD version: ffffffff"},
        {"a minor revision of 16",
         [](Board& b) {
             // 16 is the first value that needs two hexadecimal digits, and it is refused with the
             // same code as a number that cannot be read.
             setNumber(b, minorRev, 16);
             put(b, "pri_x7r.jbcplus", goodPrimary());
         },
         payloadRefused, headerNotVerified, nullptr},
        {"a minimum maintenance revision of 16",
         [](Board& b) {
             // The minimum is then logged as ffffffff, the value that also stands for an
             // unreadable current version.
             setNumber(b, minMaintRev, 16);
             put(b, "pri_x7r.jbcplus", goodPrimary());
         },
         payloadRefused, headerNotVerified, nullptr,
         "Min CPLD version: cpld_min_version: ffffffff"},
        {"1024 bytes",
         [](Board& b) { put(b, "pri_x7r.jbcplus", primary(0x124, 1, "pri", "jbc", 1024)); },
         payloadRefused, headerNotVerified, nullptr,
         "Rejecting FW Binary. fileSize:1024 too small"},
        {"tampered", [](Board& b) { put(b, "pri_x7r.jbcplus", flipped(goodPrimary())); },
         payloadRefused, headerNotVerified, nullptr,
         "Error Authenticating plusfile: pri_x7r.jbcplus"},
        {"the board's key unreadable",
         [](Board& b) {
             // Overwrites the good key from the loop with PEM markers around three bytes that are
             // no key. The payload file itself is good, so the refusal comes from the key alone.
             b.write(CPLD_PUBLIC_KEY_FILE,
                     "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
             put(b, "pri_x7r.jbcplus", goodPrimary());
         },
         payloadRefused, headerNotVerified, nullptr},
        {"a primary of 524289 bytes is not copied",
         [](Board& b) { put(b, "pri_x7r.jbcplus", primary(0x124, 1, "pri", "jbc", rawSize + 1)); },
         payloadRefused, headerRawCopyFailed, nullptr, "Could not copy .jbcplus file into RAW"},
        {"a FIFO",
         [](Board& b) {
             // Writing this file makes the directory, which mkfifo would not do. Its name has no
             // "plus", so it is not taken for a payload.
             b.write(std::string(payloadDir) + ".keep", "");
             // A plain blocking open of a FIFO for reading waits until a writer comes, and here
             // none does: the test would hang instead of failing if the check opened it that way.
             ASSERT_EQ(::mkfifo(b.at(std::string(payloadDir) + "pri_x7r.jbcplus").c_str(), 0600),
                       0);
         },
         payloadRefused, headerNotOpened, nullptr, "not a regular file"},
        {"a link to a good file",
         [](Board& b) {
             b.write("/srv/pri_x7r.jbcplus", goodPrimary());
             b.write(std::string(payloadDir) + ".keep", "");
             // The target is a good image outside the payload directory, so nothing but the link
             // can be the reason for the refusal.
             std::filesystem::create_symlink(b.at("/srv/pri_x7r.jbcplus"),
                                             b.at(std::string(payloadDir) + "pri_x7r.jbcplus"));
         },
         payloadRefused, headerNotOpened, nullptr, "Failed to open .plus file: 000"},
        {"a payload directory that is a link",
         [](Board& b) {
             b.write("/srv/payload/pri_x7r.jbcplus", goodPrimary());
             // The parent must exist before the link is made in it. No header error is expected
             // here, because the directory is refused before a file is looked at.
             std::filesystem::create_directories(b.at(staged));
             std::filesystem::create_directory_symlink(b.at("/srv/payload"),
                                                       b.at(std::string(staged) + "/payload"));
         },
         payloadRefused, 0, nullptr, "Opening directory failed"},
        {"two primary images on a board of one CPLD",
         [](Board& b) {
             put(b, "pri_a.jbcplus", goodPrimary());
             // Both files have the same bytes, so the comparison cannot tell which was copied
             // last. It does show that the count mismatch is returned with an image already in the
             // raw area.
             put(b, "pri_b.jbcplus", goodPrimary());
         },
         payloadCountMismatch, 0, "pri_b.jbcplus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(keyDir() + "/cpld.pub"));
        setVersions(board, 0x123, 0x124);
        makeRawDevice(board);
        c.arrange(board);
        // Drops what the setup logged, so that the counts below cover the check alone.
        board.log().take();
        EXPECT_EQ(check_payload_and_header(staged), c.result);
        const auto messages = board.log().take();
        auto count = [&messages](const std::string& text) {
            return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
                return m.find(text) != std::string::npos;
            });
        };
        // Exactly one: in the cases with two files, just one of them is refused.
        if (c.fileCode != 0) {
            EXPECT_EQ(count("Error with header: " + std::to_string(c.fileCode)), 1);
        } else {
            EXPECT_EQ(count("Error with header"), 0);
        }
        // Skipped for an empty text, which find() would report in each message.
        if (*c.logged != '\0') {
            EXPECT_GE(count(c.logged), 1) << c.logged;
        }
        const std::string raw = rawCopy(board);
        if (c.copied != nullptr) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 524288
            // bytes.
            EXPECT_TRUE(raw == board.read(std::string(payloadDir) + c.copied));
        } else {
            // Zero bytes throughout mean that nothing was written to the area.
            EXPECT_TRUE(raw == std::string(rawSize, '\0'));
        }
    }
}

TEST(Payload, PathTooLongIsRefusedNotCut)
{
    Board board;
    board.write(CPLD_PUBLIC_KEY_FILE, Board::readFile(keyDir() + "/cpld.pub"));
    setVersions(board, 0x123, 0x124);
    makeRawDevice(board);
    // 248 characters and "/payload": 256, one more than the buffer holds.
    // Cut at 255 it would be another directory, which holds a good image.
    const std::string longPath = "/media/hostfw/cpldupdate/" + std::string(223, 'v');
    // The lengths below depend on this: the fixed part is 25 characters, and 25 + 223 = 248.
    ASSERT_EQ(longPath.size(), 248u);
    // "/payloa" is "/payload" without its last character, and 248 + 7 = 255. A path cut to fit
    // would find this good image and accept it, so a refusal proves that the path was not cut.
    board.write(longPath + "/payloa/pri_x7r.jbcplus", goodPrimary());
    board.log().take();
    EXPECT_EQ(check_payload_and_header(longPath.c_str()), payloadRefused);
    EXPECT_EQ(board.log().count("Payload path longer than 255 characters"), 1);
    EXPECT_TRUE(rawCopy(board) == std::string(rawSize, '\0'));

    // A path whose file names fit too.
    const std::string fits = longPath.substr(0, 231);
    // 231 + 8 for "/payload" + 16 for "/pri_x7r.jbcplus" is 255, the longest path that fits, so
    // this is the accepted side of the limit.
    board.write(fits + "/payload/pri_x7r.jbcplus", goodPrimary());
    EXPECT_EQ(check_payload_and_header(fits.c_str()), payloadAccepted);
    EXPECT_TRUE(rawCopy(board) == goodPrimary());
}

// Reads one full header with smaller and smaller sizes: 47 ends within the integers, 55 is one
// byte short of the file type's end, and 56 is accepted.
TEST(Payload, HeaderFieldsOfShortFiles)
{
    struct Short
    {
        std::size_t size;
        int code;
        const char* message;
    };
    const std::string h = head("pri", 0x124, 1, "jbc");
    for (const Short& s :
         {Short{0, headerShort, "Error fread int"}, Short{47, headerShort, "Error fread int"},
          Short{55, headerShort, "Error fread file type"}, Short{56, 0, ""}}) {
        SCOPED_TRACE(s.size);
        // No file is used here; the board is needed for its log.
        Board board;
        HeaderFields fields;
        const auto* bytes = reinterpret_cast<const uint8_t*>(h.data());
        // An empty file is passed as a null pointer with size 0, so readHeaderFields must look at
        // the size before it touches the bytes.
        EXPECT_EQ(readHeaderFields(s.size == 0 ? nullptr : bytes, s.size, fields), s.code);
        if (s.code == 0) {
            // EXPECT_STREQ reads up to a NUL, so this also relies on the level and type fields
            // being terminated.
            EXPECT_STREQ(fields.level.data(), "pri");
            EXPECT_STREQ(fields.type.data(), "jbc");
            EXPECT_EQ(fields.version, 0x124);
            EXPECT_EQ(fields.count, 1);
        } else {
            EXPECT_EQ(board.log().count(s.message), 1);
        }
    }
}

} // namespace
