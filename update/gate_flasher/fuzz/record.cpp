// Fuzz target: the job record reader, on the file's bytes as they are. A
// record that is read writes back to a document that reads as the same
// record.

#include "activating.hpp"
#include "fuzz_input.hpp"

#include <exception>
#include <string>

using bmc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    bmc::gateflasher::ActivatingVal record;
    try {
        record = bmc::gateflasher::fromXml(text);
    } catch (const std::exception&) {
        return 0;
    }
    check(size <= bmc::gateflasher::maxRecordSize);
    try {
        check(bmc::gateflasher::fromXml(bmc::gateflasher::toXml(record)) == record);
    } catch (const std::exception&) {
        // A value that cereal's writer cannot put in a document (a zero
        // byte, say) is the one thing allowed to fail here.
        check(record.VersionID.find('\0') != std::string::npos ||
              record.FilePath.find('\0') != std::string::npos ||
              record.Version.find('\0') != std::string::npos ||
              record.JobID.find('\0') != std::string::npos ||
              record.Model.find('\0') != std::string::npos ||
              record.ActivationStartTime.find('\0') != std::string::npos ||
              record.Progress.find('\0') != std::string::npos);
    }
    return 0;
}
