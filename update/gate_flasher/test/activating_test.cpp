// The CPLD update job record: the file startUpdate writes, the progress
// reports of its job and of others, the completion, and files that are not
// records.

#include "activating.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace bmc::gateflasher;

namespace {

// A missing or unopenable file reads as an empty string, so a comparison with it fails on the text
// and not with an exception.
std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is flushed before the
// code under test opens the file.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The braces fill ActivatingVal by position: VersionID, FilePath, Version, JobID, Model,
// ActivationStartTime, Progress. Reordering the members would silently mix the values up, as all
// of them are strings here.
ActivatingVal sample()
{
    return {"a3d2fe67",
            "/media/hostfw/cpldupdate/a3d2fe67",
            "0.24.5",
            "JobID_a3d2fe67",
            "X7R_CPLD_PRI",
            "2024-05-01T12:00:00Z",
            "0"};
}

// What a step wrote on standard error.
class StderrCapture
{
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    // Ends the capture that the constructor began, so it is called once per object; a test that
    // looks at the text twice keeps it in a variable first.
    std::string text() { return ::testing::internal::GetCapturedStderr(); }
};

// Each test gets a private directory in which the record does not exist yet.
// AFailedReplacementKeepsTheOldFile counts the directory's entries, so nothing else may be put in
// it here.
class Record : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/activating-XXXXXX";
        // mkdtemp writes the name it chose over the X characters, which is why the template is a
        // writable array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = (dir / "activating.xml").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string file;
};

} // namespace

TEST_F(Record, StartUpdateWritesTheGoldenFile)
{
    ASSERT_EQ(writeRecord(sample(), file), 0);
    // Compared byte for byte: a change of indentation, field order or sample value needs a
    // matching golden file.
    EXPECT_EQ(read(file), read(fs::path(GOLDEN_DIR) / "activating-a3d2fe67.xml"));
    // The mask keeps the permission bits of owner, group and others, so the mode has to be exactly
    // 0600; one extra read bit for the group fails the test.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fromXml(read(file)), sample());
}

TEST_F(Record, ValuesWithMarkupOrOuterBlanksComeBackAsWritten)
{
    auto record = sample();
    // The blanks, the tab and the newline sit at the outer edges of the values, where a reader
    // that trims text would lose them; the angle brackets have to be escaped to stay text.
    record.Model = " <pri> & \"sec\" ";
    record.ActivationStartTime = "\tnoon\n";
    const std::string text = toXml(record);
    EXPECT_NE(text.find("xml:space=\"preserve\""), std::string::npos);
    EXPECT_EQ(text.find("<pri>"), std::string::npos);
    EXPECT_EQ(fromXml(text), record);
}

TEST_F(Record, ProgressOfItsJobRewritesOnlyProgress)
{
    ASSERT_EQ(writeRecord(sample(), file), 0);
    ASSERT_TRUE(updateProgresstoXML("JobID_a3d2fe67", "10", file));
    auto expected = sample();
    expected.Progress = "10";
    // The whole file is compared, not just the Progress element, so a rewrite that touched another
    // field would fail too.
    EXPECT_EQ(read(file), toXml(expected));
}

TEST_F(Record, FieldsAreFoundByNameInAnyOrder)
{
    // Progress comes first and FilePath last here, so a reader that took the elements by position
    // would put 40 into VersionID.
    write(file, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cereal>\n\t<value0>\n"
                "\t\t<Progress>40</Progress>\n\t\t<JobID>J7</JobID>\n\t\t<Model>M</Model>\n"
                "\t\t<VersionID>v7</VersionID>\n\t\t<Version>1.0</Version>\n"
                "\t\t<ActivationStartTime>T</ActivationStartTime>\n"
                "\t\t<FilePath>/media/hostfw/cpldupdate/v7</FilePath>\n\t</value0>\n</cereal>\n");
    const ActivatingVal expected{"v7", "/media/hostfw/cpldupdate/v7", "1.0", "J7", "M", "T", "40"};
    EXPECT_EQ(fromXml(read(file)), expected);
    ASSERT_TRUE(updateProgresstoXML("J7", "50", file));
    auto progressed = expected;
    progressed.Progress = "50";
    EXPECT_EQ(read(file), toXml(progressed)) << "written back in the record's own order";
}

TEST_F(Record, OtherJobsAndBrokenFilesLeaveTheFileAsItWas)
{
    struct Case
    {
        const char* name;
        std::string content; // empty: the sample record
        std::string job;
        std::string message;
    };
    std::string noModel = toXml(sample());
    // Cuts from the indentation of the Model element up to that of ActivationStartTime, which
    // leaves well-formed XML with one field missing.
    noModel.erase(noModel.find("\t\t<Model>"),
                  noModel.find("\t\t<Activation") - noModel.find("\t\t<Model>"));
    // An empty content stands for the sample record, so the case of an empty file uses a lone
    // newline instead. The message is a fragment that must occur in what the calls log.
    const Case cases[] = {
        {"another job", "", "JobID_other",
         "Job ID mismatch: Passed in JobID_other, retreived "
         "JobID_a3d2fe67"},
        {"the job in another case", "", "jobid_A3D2FE67", "Job ID mismatch"},
        {"no Model", noModel, "JobID_a3d2fe67", "Model"},
        {"empty", "\n", "JobID_a3d2fe67", "Error in writing activating XML"},
        {"not XML", "JobID_a3d2fe67\n", "JobID_a3d2fe67", "Error in writing activating XML"},
        {"no cereal root", "<?xml version=\"1.0\"?>\n<other><value0/></other>\n", "JobID_a3d2fe67",
         "Error in writing activating XML"},
        {"cut short", toXml(sample()).substr(0, 120), "JobID_a3d2fe67",
         "Error in writing activating XML"},
        // cereal's own reader would read the record from nowhere.
        {"a root without a record", "<?xml version=\"1.0\"?>\n<cereal>\n</cereal>\n",
         "JobID_a3d2fe67", "holds no record"},
        {"a root with text only", "<cereal>JobID_a3d2fe67</cereal>", "JobID_a3d2fe67",
         "holds no record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty()) {
            ASSERT_EQ(writeRecord(sample(), file), 0);
        } else {
            write(file, c.content);
        }
        const std::string before = read(file);
        StderrCapture err;
        // Progress and removal must both refuse the file. They share one capture, so the expected
        // message may come from either of them.
        EXPECT_FALSE(updateProgresstoXML(c.job, "20", file));
        EXPECT_FALSE(removeRecordOf(c.job, "updateStatusStatus", file));
        const std::string said = err.text();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(read(file), before);
    }
}

TEST_F(Record, MissingUnreadableOrNotAFile)
{
    {
        StderrCapture err;
        EXPECT_FALSE(updateProgresstoXML("J", "20", file));
        EXPECT_NE(err.text().find("Activating XML doesn't exist"), std::string::npos);
    }
    // A directory, or a FIFO that would block a reader, is no record and
    // no empty record either.
    for (const bool fifo : {false, true}) {
        // Clears the directory left by the first round, since mkfifo fails on a name that exists.
        fs::remove_all(file);
        if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            fs::create_directory(file);
        }
        StderrCapture err;
        // The empty job id is deliberate: if the unreadable file were taken for an empty record,
        // the ids could match, and the read failure would go unnoticed.
        EXPECT_FALSE(updateProgresstoXML("", "20", file));
        const std::string said = err.text();
        EXPECT_NE(said.find("Unable to read activating XML"), std::string::npos) << said;
        EXPECT_EQ(said.find("mismatch"), std::string::npos) << said;
    }
}

TEST_F(Record, CompletionRemovesOnlyTheRecordOfItsJob)
{
    ASSERT_EQ(writeRecord(sample(), file), 0);
    EXPECT_TRUE(removeRecordOf("JobID_a3d2fe67", "updateStatusStatus", file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(removeRecordOf("JobID_a3d2fe67", "updateStatusStatus", file))
        << "nothing left to remove, and nothing said";
}

TEST_F(Record, AFailedReplacementKeepsTheOldFile)
{
    ASSERT_EQ(writeRecord(sample(), file), 0);
    const std::string before = read(file);
    // The new file cannot be written whole: the file size limit stops it.
    const pid_t child = ::fork();
    if (child == 0) {
        // The default action of SIGXFSZ kills the process; ignored, it lets the write fail with an
        // error that the code under test has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes are less than the sample record needs. The limit is set in a forked child
        // because it would otherwise stay on the test process and break later writes.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(updateProgresstoXML("JobID_a3d2fe67", "30", file) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child inverts the result: exit status 0 means that updateProgresstoXML returned false. A
    // child killed by a signal does not pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reported as failed";
    EXPECT_EQ(read(file), before);
    // The one entry allowed is the old record itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "no temporary file left";

    // No directory to write in: reported, not silently skipped.
    EXPECT_EQ(writeRecord(sample(), (dir / "missing" / "activating.xml").string()), -ENOENT);
}

TEST_F(Record, OversizedFilesAreNotRecords)
{
    auto record = sample();
    // The Model value alone takes up the whole limit, so the tags around it push the record over.
    // Writer and reader must both refuse that size.
    record.Model.assign(maxRecordSize, 'm');
    EXPECT_EQ(writeRecord(record, file), -EFBIG);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THROW(fromXml(toXml(record)), std::runtime_error);
    // Deep nesting within the size is refused before the parser descends.
    std::string deep = "<?xml version=\"1.0\"?>\n<cereal><value0>";
    // Each step adds three characters, so the text ends at most 198 below maxRecordSize and the
    // size check cannot be what refuses it.
    while (deep.size() < maxRecordSize - 200) {
        deep += "<a>";
    }
    EXPECT_THROW(fromXml(deep), std::runtime_error);
}
