// SEL entries of the discrete sensors go to the platform's event log.

#include "discrete/sel_log.hpp"

#include <cstdio>
#include <cstring>
#include <evtrecord.hpp>

namespace bmc::discrete {

void writeSel(const SelRecord& record, const SelSensorInfo& info) noexcept
{
    static_assert(sizeof(_IPMISEL) == std::tuple_size_v<SelRecord>);
    try {
        _IPMISEL sel{};
        std::memcpy(&sel, record.data(), sizeof(sel));
        _SensorInfo about;
        about.sensorName = info.name;
        about.sensorPath = info.objectPath;
        about.entityID = info.entityId;
        about.entityInstance = info.entityInstance;
        (void)addSEL(sel, about);
    } catch (const std::exception&) {
        // Only copying the two strings can fail.
        std::fputs("Cannot write a SEL entry: out of memory\n", stderr);
    }
}

} // namespace bmc::discrete
