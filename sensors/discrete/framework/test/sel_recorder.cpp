/*
 * Collects SEL entries in one process-wide vector in the order written; one mutex guards it, and
 * readers get a copy that later writes or a clear do not touch.
 */
#include "sel_recorder.hpp"

#include <mutex>

namespace discrete {

namespace {

std::mutex mutex;
std::vector<testing::SelEntry> entries;

} // namespace

void writeSel(const SelRecord& record, const SelSensorInfo& info) noexcept
{
    std::lock_guard lock(mutex);
    entries.push_back({record, info});
}

namespace testing {

std::vector<SelEntry> selEntries()
{
    std::lock_guard lock(mutex);
    return entries;
}

void clearSel()
{
    std::lock_guard lock(mutex);
    entries.clear();
}

} // namespace testing

} // namespace discrete
