#pragma once

// The CPLD update job record: the job in progress, kept by gate_flasher in
// /var/lib/cpldupdater/activating.xml on cereal's XML archive (default
// options). startUpdate writes it, each progress report of the same job
// rewrites its Progress, the completion of that job removes it.
//
// Every write replaces the whole file (temporary file, fsync, rename), so
// a reset finds the old record or the new one.

#include <cereal/cereal.hpp>
#include <string>

namespace bmc::gateflasher {

inline constexpr const char* activatingFile = "/var/lib/cpldupdater/activating.xml";

// A record file larger than this, or with more elements, is not one of ours.
inline constexpr std::size_t maxRecordSize = 64 * 1024;
inline constexpr std::ptrdiff_t maxRecordTags = 256;

struct ActivatingVal
{
    std::string VersionID;
    std::string FilePath;
    std::string Version;
    std::string JobID;
    std::string Model;
    std::string ActivationStartTime;
    std::string Progress;

    template <class Archive>
    void serialize(Archive& archive)
    {
        archive(CEREAL_NVP(VersionID), CEREAL_NVP(FilePath), CEREAL_NVP(Version), CEREAL_NVP(JobID),
                CEREAL_NVP(Model), CEREAL_NVP(ActivationStartTime), CEREAL_NVP(Progress));
    }

    bool operator==(const ActivatingVal&) const = default;
};

// The record as the file holds it.
std::string toXml(const ActivatingVal& record);

// The record of a file's text: the first element inside the root "cereal",
// its seven fields looked up by name in any order. Throws cereal::Exception
// (a std::runtime_error; what() is the reader's message) for a text that is
// not well-formed or misses the root, the record or a field, and for one
// larger than maxRecordSize or with more than maxRecordTags tags.
ActivatingVal fromXml(const std::string& text);

// The file of the record: activatingFile under the path root.
std::string recordPath();

// Makes `record` the whole content of `path`. 0, or -errno.
int writeRecord(const ActivatingVal& record, const std::string& path = recordPath());

// The progress report of job `jobId` (tag updateProgresstoXML): true when
// the record held that job and has been rewritten with `progress`; false,
// with the reason logged, when the file is missing, unreadable or not a
// record, holds another job, or could not be rewritten (the file is then
// unchanged).
bool updateProgresstoXML(const std::string& jobId, const std::string& progress,
                         const std::string& path = recordPath());

// The completion of job `jobId`: removes the record when it holds that job
// and leaves any other file alone (a record of another job is logged under
// `tag`). True when a record of the job was removed.
bool removeRecordOf(const std::string& jobId, const char* tag,
                    const std::string& path = recordPath());

} // namespace bmc::gateflasher
