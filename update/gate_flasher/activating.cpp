#include "activating.hpp"

#include "atomicfile/atomicfile.hpp"
#include "boardroot/boardroot.hpp"
#include "diag.hpp"
#include "fileio/fileio.hpp"

#include <cereal/archives/xml.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bmc::gateflasher {

namespace {

// What reading the record file gave.
struct FileText
{
    int error = 0; // errno of a failed open or read
    std::string text;
};

// The whole file, read once; a FIFO or device at the path is refused
// rather than waited on.
FileText readFile(const std::string& path)
{
    FileText out;
    bmc::Fd fd(bmc::openRegular(path));
    if (!fd.valid()) {
        // A directory is as much no record as a FIFO.
        out.error = fd.get() == -EISDIR ? EINVAL : -fd.get();
        return out;
    }
    // One byte more than a record may have is enough for fromXml to refuse
    // it.
    const int rc = bmc::readAll(fd.get(), out.text, maxRecordSize + 1);
    if (rc < 0 && rc != -EFBIG) {
        out.error = -rc;
    }
    return out;
}

// The record of the file, or nothing with the reason logged under `tag`.
std::optional<ActivatingVal> readRecord(const std::string& path, const char* tag)
{
    const FileText file = readFile(path);
    if (file.error != 0) {
        logFail(tag, format("Unable to read activating XML: %s", std::strerror(file.error)));
        return std::nullopt;
    }
    try {
        return fromXml(file.text);
    } catch (const std::exception& e) {
        logFail(tag, format("Error in writing activating XML %s", e.what()));
        return std::nullopt;
    }
}

} // namespace

std::string toXml(const ActivatingVal& record)
{
    std::ostringstream out;
    {
        // The archive completes the document when it goes.
        cereal::XMLOutputArchive archive(out);
        archive(record);
    }
    return out.str();
}

ActivatingVal fromXml(const std::string& text)
{
    if (text.size() > maxRecordSize) {
        throw cereal::Exception("the record is larger than 64 KiB");
    }
    // The parser descends once per nested element; a record has a score of
    // tags, so a text of many more is no record (and cannot take it deep).
    if (std::count(text.begin(), text.end(), '<') > maxRecordTags) {
        throw cereal::Exception("the record has too many elements");
    }
    // cereal's reader takes the root's first child element as the record
    // without asking whether there is one: a root without any would make it
    // read from nowhere. Look first, on a copy parsed the way it parses.
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        cereal::rapidxml::xml_document<> document;
        try {
            document.parse<cereal::rapidxml::parse_trim_whitespace |
                           cereal::rapidxml::parse_no_data_nodes |
                           cereal::rapidxml::parse_declaration_node>(buffer.data());
        } catch (const cereal::rapidxml::parse_error& e) {
            throw cereal::Exception(std::string("XML Parsing failed: ") + e.what());
        }
        const auto* root = document.first_node("cereal");
        if (root == nullptr) {
            throw cereal::Exception("Could not detect cereal root node - likely due to empty or "
                                    "invalid input");
        }
        if (root->first_node() == nullptr) {
            throw cereal::Exception("XML Parsing failed - the cereal root node holds no record");
        }
    }
    std::istringstream in(text);
    cereal::XMLInputArchive archive(in);
    ActivatingVal record;
    archive(record);
    return record;
}

std::string recordPath()
{
    return rooted(activatingFile);
}

int writeRecord(const ActivatingVal& record, const std::string& path)
{
    const std::string text = toXml(record);
    if (text.size() > maxRecordSize) {
        return -EFBIG;
    }
    return atomicfile::replace(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               0600);
}

bool updateProgresstoXML(const std::string& jobId, const std::string& progress,
                         const std::string& path)
{
    constexpr const char* tag = "updateProgresstoXML";
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            logFail(tag, "Activating XML doesn't exist");
        } else {
            logFail(tag, format("Unable to read activating XML: %s", std::strerror(errno)));
        }
        return false;
    }
    auto record = readRecord(path, tag);
    if (!record) {
        return false;
    }
    if (record->JobID != jobId) {
        logFail(tag, format("Job ID mismatch: Passed in %s, retreived %s", jobId.c_str(),
                            record->JobID.c_str()));
        return false;
    }
    record->Progress = progress;
    if (const int r = writeRecord(*record, path); r != 0) {
        logFail(tag, format("Error closing XML file: %s", std::strerror(-r)));
        return false;
    }
    return true;
}

bool removeRecordOf(const std::string& jobId, const char* tag, const std::string& path)
{
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return false;
    }
    const auto record = readRecord(path, tag);
    if (!record) {
        return false;
    }
    if (record->JobID != jobId) {
        logFail(tag, format("Job ID mismatch: Passed in %s, retreived %s", jobId.c_str(),
                            record->JobID.c_str()));
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        logFail(tag, format("Unable to remove activating XML: %s", std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace bmc::gateflasher
