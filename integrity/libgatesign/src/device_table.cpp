// The CPLD devices the controller knows, by device id.

#include "internal.hpp"

namespace {

constexpr CpldDevice deviceTable[] = {
    {0x612BE043, 9400, 12539, 3582}, {0x612BD043, 6900, 9211, 2046}, {0x612BC043, 4300, 5758, 767},
    {0xE12BC043, 4300, 5758, 767},   {0x612BB043, 2100, 3198, 639},  {0xE12BB043, 2100, 3198, 639},
};

} // namespace

namespace bmc::gatesign {

std::optional<CpldDevice> findDevice(uint32_t deviceId)
{
    for (const auto& row : deviceTable) {
        if (row.device_id == deviceId) {
            return row;
        }
    }
    return std::nullopt;
}

} // namespace bmc::gatesign
