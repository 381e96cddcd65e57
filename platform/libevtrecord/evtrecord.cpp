/*
 * Appends one line to the SEL or Redfish log and then sends the same entry to the journal with its
 * parts as separate fields. The file decides the result: the return value is that of the append,
 * the journal is tried even after a failed append, and its own outcome is ignored. Both exported
 * functions turn anything thrown into a message and 1.
 */
#include "evtrecord.hpp"

#include "boardroot/boardroot.hpp"
#include "entry_lines.hpp"
#include "simstate/simstate.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace {

constexpr const char* selLog = "/var/log/ipmi_sel";
constexpr const char* redfishLog = "/var/log/redfish";

// The local time now, as 2024-05-01T12:34:56.123456+02:00.
std::string timestamp()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff counts seconds east of UTC. The sign is printed apart from the size, so -12600
    // becomes 210 minutes and then "-03:30".
    const long offset = local.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char out[96];
    // Dividing cuts the nanoseconds rather than rounding them, so 999999999 stays at six digits,
    // 999999.
    std::snprintf(out, sizeof out, "%s.%06d%c%02d:%02d", date, static_cast<int>(now.tv_nsec / 1000),
                  offset < 0 ? '-' : '+', static_cast<int>(absOffset / 60 % 24),
                  static_cast<int>(absOffset % 60));
    return out;
}

int append(const char* op, const char* log, const std::string& line)
{
    // appendLine reports a failure as a negative errno value, hence the -rc for strerror.
    if (int rc = bmc::simstate::appendLine(bmc::rooted(log), line); rc < 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", op, log, std::strerror(-rc));
        return 1;
    }
    return 0;
}

} // namespace

int addSEL(const _IPMISEL& record, const _SensorInfo& info)
{
    constexpr const char* op = "addSEL";
    try {
        const auto fields = evtrecord::selFields(record, info);
        const int rc = append(op, selLog, fields.line());
        const std::string& bytes = fields.bytes;
        const std::string& name = fields.name;
        const std::string& path = fields.path;
        // 0xEF has bit 7 set and is logged as SEL_ASSERTED=0; 0x6F gives 1.
        const bool deassertion = (record.eventDirType & 0x80) != 0;
        sd_journal_send("MESSAGE=SEL entry for %s: %s", name.c_str(), bytes.c_str(), "PRIORITY=%d",
                        LOG_INFO, "SEL_RECORD=%s", bytes.c_str(), "SEL_SENSOR_NAME=%s",
                        name.c_str(), "SEL_SENSOR_PATH=%s", path.c_str(), "SEL_ENTITY_ID=%u",
                        static_cast<unsigned>(info.entityID), "SEL_ENTITY_INSTANCE=%u",
                        static_cast<unsigned>(info.entityInstance), "SEL_EVENT_OFFSET=%u",
                        static_cast<unsigned>(record.eventData1 & 0x0F), "SEL_ASSERTED=%d",
                        deassertion ? 0 : 1, nullptr);
        return rc;
    } catch (...) {
        std::fprintf(stderr, "%s: out of memory\n", op);
        return 1;
    }
}

int addEventLog(uint8_t severity, const std::string& messageId, const std::string& messageCode,
                const std::vector<std::string>& args)
{
    constexpr const char* op = "addEventLog";
    try {
        const auto entry = evtrecord::redfishEntry(messageCode, args);
        if (!entry) {
            // A refused code may hold line ends, so it is cleaned before it is printed.
            std::fprintf(stderr, "%s: message code \"%s\" is not a registry key\n", op,
                         evtrecord::oneLine(messageCode).c_str());
            return 1;
        }
        const int rc = append(op, redfishLog, timestamp() + " " + *entry + "\n");
        const std::string id = evtrecord::oneLine(messageId);
        // messageCode can go in as given because redfishEntry has accepted it as letters and
        // digits; messageId has passed no such check and is sent cleaned.
        sd_journal_send("MESSAGE=%s", entry->c_str(), "PRIORITY=%d", LOG_NOTICE,
                        "REDFISH_MESSAGE_ID=Quor.1.0.%s", messageCode.c_str(),
                        "EVENT_MESSAGE_ID=%s", id.c_str(), "EVENT_SEVERITY=%u",
                        static_cast<unsigned>(severity), nullptr);
        return rc;
    } catch (...) {
        std::fprintf(stderr, "%s: out of memory\n", op);
        return 1;
    }
}
