/*
 * Registers and deregisters inventory records in a JSON registry kept on disk, standing in for the
 * image validation behind ValidateVLK. Both public methods build a log line from their arguments
 * and pass it to serve() with a callback that edits the list of records. serve() takes the lock,
 * checks for a requested refusal, loads the registry, runs the callback, writes the registry back
 * and logs the outcome. No registry state stays in memory between calls, so the files under
 * imgcheck/ are the only shared state. Failures and refusals reach the caller as exceptions.
 */
#include "imgcheck.hpp"

#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using bmc::Fd;
using bmc::simstate::FileLock;
using nlohmann::json;

std::string statePath(const char* name)
{
    return bmc::simstate::path(std::string("imgcheck/") + name);
}

// Takes either a positive errno or a negative return code, so -2 and 2 give the same text.
std::string errorText(int rc)
{
    return std::strerror(rc < 0 ? -rc : rc);
}

// The library's lock: held for the whole of a call, as `bmcsim imgcheck`
// holds it for its changes.
class StateLock
{
public:
    StateLock()
    {
        const std::string file = statePath("lock");
        // The directory has to exist before open() below can create the lock file in it; cutting
        // the path at its last slash gives that directory.
        if (int rc = bmc::simstate::makeDirs(file.substr(0, file.find_last_of('/'))); rc < 0) {
            throw std::runtime_error("libimgcheck: cannot make its state directory: " +
                                     errorText(rc));
        }
        fd_ = Fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd_.valid()) {
            throw std::runtime_error("libimgcheck: cannot open " + file + ": " + errorText(errno));
        }
        lock_.emplace(fd_.get(), FileLock::Mode::Exclusive);
        if (lock_->error() < 0) {
            throw std::runtime_error("libimgcheck: cannot lock " + file + ": " +
                                     errorText(lock_->error()));
        }
    }

private:
    Fd fd_;
    // Declared after fd_ so that it is destroyed first: the lock object goes while its descriptor
    // is still open.
    std::optional<FileLock> lock_;
};

// A JSON file of the state; `fallback` when it does not exist.
json readJson(const std::string& file, json fallback)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // Only a missing file yields the fallback; any other open error throws, so an unreadable
        // registry is not taken for an empty one and then overwritten.
        if (errno == ENOENT) {
            return fallback;
        }
        throw std::runtime_error("libimgcheck: cannot read " + file + ": " + errorText(errno));
    }
    std::string text;
    if (const int rc = bmc::readAll(fd.get(), text); rc < 0) {
        throw std::runtime_error("libimgcheck: cannot read " + file + ": " + errorText(-rc));
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, so bad JSON and
    // a non-object top level share one error that names the file.
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw std::runtime_error("libimgcheck: " + file + " is not a JSON object");
    }
    return parsed;
}

void writeJson(const std::string& file, const json& value)
{
    const std::string text = value.dump(2) + "\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (int rc = bmc::simstate::replaceFile(file, std::span(bytes, text.size())); rc < 0) {
        throw std::runtime_error("libimgcheck: cannot write " + file + ": " + errorText(rc));
    }
}

// Appends one compact JSON object per line. A failed append is only printed to stderr and does not
// change the result of the call being logged.
void record(json line)
{
    const std::string text = line.dump() + "\n";
    if (int rc = bmc::simstate::appendLine(statePath("calls.jsonl"), text); rc < 0) {
        std::fprintf(stderr, "libimgcheck: cannot record a call: %s\n", errorText(rc).c_str());
    }
}

// Takes one of the refusals `bmcsim imgcheck` asked for `kind` ("register"
// or "deregister"); a count of -1 refuses every call.
bool takeRefusal(const char* kind)
{
    const std::string file = statePath("fail.json");
    json fail = readJson(file, json::object());
    const auto it = fail.find(kind);
    if (it == fail.end() || !it->is_number_integer()) {
        return false;
    }
    const auto left = it->get<int64_t>();
    // Zero means the refusals are used up, and values below -1 are ignored.
    if (left == 0 || left < -1) {
        return false;
    }
    // A positive count is used up one per call: 2 is stored as 1 and this call is refused, and
    // after the next one 0 is stored and calls pass again. -1 skips the write and so stays in
    // force. The caller must hold the StateLock, or two calls could use the same count.
    if (left > 0) {
        *it = left - 1;
        writeJson(file, fail);
    }
    return true;
}

unsigned purposeValue(const ValidateVLK::VersionPurpose& purpose)
{
    return static_cast<unsigned>(purpose);
}

// The purposes' names, in the binding's order; a value past them reads as
// Unknown, as the binding's text of it does.
constexpr std::array<const char*, 10> purposeNames{"Unknown", "Other", "System", "BMC",  "Host",
                                                   "PSU",     "CPLD",  "VR",     "FPGA", "PELMA"};

// For example, 6 gives "CPLD", while 10 is past the table and gives "Unknown".
std::string purposeName(const ValidateVLK::VersionPurpose& purpose)
{
    const unsigned value = purposeValue(purpose);
    return value < purposeNames.size() ? purposeNames[value] : purposeNames[0];
}

// These four fields form a record's identity. The version is left out, so registering the same
// item with a new version finds the old record. A missing field reads as an empty string, or as -1
// for the purpose.
bool sameRecord(const json& entry, const std::string& componentId, unsigned purpose,
                const std::string& updater, const std::string& inventoryPath)
{
    return entry.is_object() && entry.value("componentId", std::string()) == componentId &&
           entry.value("purpose", -1) == static_cast<int>(purpose) &&
           entry.value("updater", std::string()) == updater &&
           entry.value("inventoryPath", std::string()) == inventoryPath;
}

// Returns a copy of the list, empty when the registry has none yet; the caller must store it back
// for edits to count.
json registrations(const json& registry)
{
    const auto it = registry.find("registrations");
    if (it == registry.end()) {
        return json::array();
    }
    if (!it->is_array()) {
        throw std::runtime_error("libimgcheck: the registry's \"registrations\" is not a list");
    }
    return *it;
}

// Runs one call under the lock: the refusal asked for, else `change` on the
// registry's records. Every call is recorded with its outcome.
template <typename Change>
void serve(const char* call, const char* kind, json line, Change change)
{
    line["call"] = call;
    try {
        StateLock lock;
        if (takeRefusal(kind)) {
            line["result"] = "refused";
            record(line);
            // The refusal is already logged here; its logic_error type lets the first handler
            // below pass it on without a second, "failed" line.
            throw std::logic_error(std::string(call) + ": refused by the image validation");
        }
        const std::string file = statePath("registry.json");
        json registry = readJson(file, json::object());
        json list = registrations(registry);
        // Works on the copied list, so if the change throws, the registry file is left as it was.
        change(list);
        // Only this key is replaced; other keys in the registry object survive the rewrite.
        registry["registrations"] = std::move(list);
        writeJson(file, registry);
        line["result"] = "ok";
        record(line);
    } catch (const std::logic_error&) {
        throw;
    } catch (const std::exception& e) {
        line["result"] = "failed";
        line["error"] = e.what();
        record(line);
        throw;
    }
}

} // namespace

void ValidateVLK::registerInventory(const std::string& componentId, const VersionPurpose& purpose,
                                    const std::string& updater, const std::string& inventoryPath,
                                    const std::string& version)
{
    const unsigned value = purposeValue(purpose);
    json line = {{"componentId", componentId},          {"purpose", value},
                 {"purposeName", purposeName(purpose)}, {"updater", updater},
                 {"inventoryPath", inventoryPath},      {"version", version}};
    // Copied before line is moved into serve(), so the stored record lacks the "call" and "result"
    // fields that serve() adds to the log line.
    json entry = line;
    serve("registerInventory", "register", std::move(line), [&](json& list) {
        for (auto& existing : list) {
            if (sameRecord(existing, componentId, value, updater, inventoryPath)) {
                // Replaces the record in place, keeping its position in the list and updating its
                // version.
                existing = entry;
                return;
            }
        }
        list.push_back(entry);
    });
}

void ValidateVLK::deregisterInventory(const std::string& componentId, const VersionPurpose& purpose,
                                      const std::string& updater, const std::string& inventoryPath)
{
    const unsigned value = purposeValue(purpose);
    json line = {{"componentId", componentId},
                 {"purpose", value},
                 {"purposeName", purposeName(purpose)},
                 {"updater", updater},
                 {"inventoryPath", inventoryPath}};
    serve("deregisterInventory", "deregister", std::move(line), [&](json& list) {
        // Rebuilds the list without the matching records, so duplicates all go at once. When
        // nothing matches, the list is written back unchanged and the call still succeeds.
        json kept = json::array();
        for (auto& existing : list) {
            if (!sameRecord(existing, componentId, value, updater, inventoryPath)) {
                kept.push_back(std::move(existing));
            }
        }
        list = std::move(kept);
    });
}
