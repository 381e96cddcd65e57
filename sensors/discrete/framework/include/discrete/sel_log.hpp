#pragma once

// The one place where a discrete sensor hands a SEL entry to the platform's
// event log. The daemons link the implementation that calls addSEL of the
// event-log library; the framework's own tests link one that records.

#include <array>
#include <cstdint>
#include <string>

namespace bmc::discrete {

// One 16-byte IPMI system event record.
using SelRecord = std::array<uint8_t, 16>;

// A system event record as the discrete sensors write it: record id 1,
// record type 2 (system event), no timestamp, event message revision 0.
constexpr SelRecord systemEventRecord(uint8_t generator, uint8_t sensorType, uint8_t sensorNumber,
                                      uint8_t eventDirType, uint8_t eventData1, uint8_t eventData2,
                                      uint8_t eventData3)
{
    return {0x01, 0x00, 0x02,       0x00,         0x00,         0x00,       0x00,       generator,
            0x00, 0x00, sensorType, sensorNumber, eventDirType, eventData1, eventData2, eventData3};
}

// Who the record is about: the sensor's escaped name, its object path and
// its entity.
struct SelSensorInfo
{
    std::string name;
    std::string objectPath;
    uint8_t entityId = 0;
    uint8_t entityInstance = 0;
};

// Writes one SEL entry. The event log's own result is not used; nothing
// is thrown.
void writeSel(const SelRecord& record, const SelSensorInfo& info) noexcept;

} // namespace bmc::discrete
