#pragma once

// The one place where a discrete sensor hands a SEL entry to the platform's
// event log. The daemons link the implementation that calls addSEL of the
// event-log library; the framework's own tests link one that records.

#include <array>
#include <cstdint>
#include <string>

namespace discrete {

// One 16-byte IPMI system event record.
using SelRecord = std::array<uint8_t, 16>;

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

} // namespace discrete
