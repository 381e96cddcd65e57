#pragma once

// libevtrecord: the controller's event logs.
//
// addSEL records one IPMI system event log entry: it goes as one line to the
// SEL log, /var/log/ipmi_sel:
//     <32 hex digits: the 16 record bytes as passed> <sensor name> <sensor path>
// (a blank or control character in the name or path is written as "_").
// addEventLog records one message entry: it goes as one line to the Redfish
// event log, /var/log/redfish:
//     <ISO 8601 time stamp> Quor.1.0.<message code>[,<argument>]...
// so that the message code is the key of the vendor message registry (a
// control character in an argument is written as a space, so one call
// writes exactly one line).
//
// Both return 0 once the line is written, non-zero otherwise (with a message
// on standard error); neither throws. Lines are appended whole under a lock,
// so any number of processes and threads may write at once. Each entry also
// goes to the journal, as far as a journal is there to take it.

#include <cstdint>
#include <string>
#include <vector>

#define EVTRECORD_API __attribute__((visibility("default")))

// The 16-byte IPMI system event record, byte for byte (multi-byte fields
// little-endian).
struct __attribute__((packed)) _IPMISEL
{
    uint16_t recordID;        // bytes 0-1
    uint8_t recordType;       // byte 2
    uint32_t timeStamp;       // bytes 3-6
    uint16_t generatorID;     // bytes 7-8
    uint8_t eventMsgRevision; // byte 9
    uint8_t sensorType;       // byte 10
    uint8_t sensorNumber;     // byte 11
    uint8_t eventDirType;     // byte 12: bit 7 set for a deassertion
    uint8_t eventData1;       // byte 13
    uint8_t eventData2;       // byte 14
    uint8_t eventData3;       // byte 15
};
static_assert(sizeof(_IPMISEL) == 16);

// What the entry is about.
struct _SensorInfo
{
    std::string sensorName;
    std::string sensorPath;
    uint8_t entityID = 0;
    uint8_t entityInstance = 0;
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
};

// One SEL entry. The record is logged as given: record id and time stamp
// are not filled in.
EVTRECORD_API int addSEL(const _IPMISEL& record, const _SensorInfo& info);

// One message entry: the severity byte and the message identifier (such as
// "CPLD.UPDSTART.1") are kept in the journal entry; the message code (such
// as "SWC9032": letters and digits only, else the entry is refused) and the
// message arguments make the Redfish line.
EVTRECORD_API int addEventLog(uint8_t severity, const std::string& messageId,
                              const std::string& messageCode, const std::vector<std::string>& args);
