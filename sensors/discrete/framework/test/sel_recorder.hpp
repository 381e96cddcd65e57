#pragma once

// The framework's unit tests link this in place of the event log: every
// SEL entry is kept in memory.

#include "discrete/sel_log.hpp"

#include <vector>

namespace discrete::testing {

struct SelEntry
{
    SelRecord record;
    SelSensorInfo info;
};

std::vector<SelEntry> selEntries();
void clearSel();

} // namespace discrete::testing
