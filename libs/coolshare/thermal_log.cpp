#include "coolshare/thermal_log.hpp"

#include "boardroot/boardroot.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace bip = boost::interprocess;

namespace {

using bmc::coolshare::maxRecords;
using bmc::coolshare::ThermalTables;

void printError(const std::exception& e)
{
    std::fputs(e.what(), stdout);
    std::fputs("\n", stdout);
}

// A stored name ends at its NUL or at the end of its 24 bytes, whichever
// comes first: records written by other processes need not be terminated.
template <class Record>
std::string_view nameOf(const Record& record)
{
    return {record.name, ::strnlen(record.name, sizeof record.name)};
}

template <class Record>
int addRecord(int32_t& count, Record (&table)[maxRecords], const Record& record)
{
    const int32_t n = count;
    if (n < 0 || n >= static_cast<int32_t>(maxRecords)) {
        return THERMAL_LOG::outOfRange;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (std::strncmp(table[i].name, record.name, bmc::coolshare::addCompareLength) == 0) {
            return THERMAL_LOG::duplicate;
        }
    }
    if (record.name[0] == '\0') {
        return THERMAL_LOG::emptyName;
    }
    std::memcpy(&table[n], &record, sizeof record);
    count = n + 1;
    return THERMAL_LOG::done;
}

template <class Record, class Store>
int updateRecord(int32_t count, Record (&table)[maxRecords], std::string_view name, Store store)
{
    if (count < 0 || count > static_cast<int32_t>(maxRecords)) {
        return THERMAL_LOG::outOfRange;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (nameOf(table[i]) == name) {
            store(table[i]);
            return THERMAL_LOG::done;
        }
    }
    return THERMAL_LOG::notFound;
}

// FNV-1a, 64 bits: stable across builds and machines, which the names
// derived from it must be.
uint64_t fnv1a(std::string_view text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Anyone may make a name in /dev/shm. An object that another user made, or
// that others may write, is not the controller's: its contents and its lock
// would be theirs (a semaphore they left at 0 would block every access).
bool trusted(const struct stat& st)
{
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void reportReplaced(const char* what, const std::string& name, const struct stat& st)
{
    std::printf("Replacing %s %s of uid %u with mode %03o\n", what, name.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    std::fflush(stdout);
}

// The semaphore's name, once an untrusted semaphore of that name is gone
// (glibc keeps a named semaphore in /dev/shm as "sem." and its name).
const std::string& untrustedSemaphoreRemoved(const std::string& name)
{
    struct stat st
    {};
    if (::stat(("/dev/shm/sem." + name).c_str(), &st) == 0 && !trusted(st)) {
        reportReplaced("semaphore", name, st);
        bip::named_semaphore::remove(name.c_str());
    }
    return name;
}

} // namespace

std::string bmc::coolshare::boardIpcName(std::string_view name)
{
    const std::string root = bmc::sysroot();
    if (root.empty()) {
        return std::string{name};
    }
    // One board spelled two ways ("board", "./board/", through a link) is
    // still one board.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        path = std::filesystem::absolute(root, ec).lexically_normal();
    }
    std::string canonical = ec ? root : path.string();
    while (canonical.size() > 1 && canonical.back() == '/') {
        canonical.pop_back();
    }
    char suffix[18];
    std::snprintf(suffix, sizeof suffix, ".%016llx",
                  static_cast<unsigned long long>(fnv1a(canonical)));
    return std::string{name} + suffix;
}

THERMAL_LOG::THERMAL_LOG(const std::string& name, int size)
    : lockName(bmc::coolshare::boardIpcName(bmc::coolshare::semaphoreName)),
      semaphore(bip::open_or_create, untrustedSemaphoreRemoved(lockName).c_str(), 1,
                bip::permissions(0644))
{
    try {
        if (size < 0) {
            throw bip::interprocess_exception(bip::error_info(EINVAL));
        }
        const std::string segment = bmc::coolshare::boardIpcName(name);
        bip::shared_memory_object object(bip::open_or_create, segment.c_str(), bip::read_write,
                                         bip::permissions(0644));
        struct stat st
        {};
        if (::fstat(object.get_mapping_handle().handle, &st) != 0) {
            throw bip::interprocess_exception(bip::error_info(errno));
        }
        if (!trusted(st)) {
            reportReplaced("shared-memory segment", segment, st);
            bip::shared_memory_object::remove(segment.c_str());
            object = bip::shared_memory_object(bip::create_only, segment.c_str(), bip::read_write,
                                               bip::permissions(0644));
        }
        bip::offset_t current = 0;
        if (!object.get_size(current)) {
            throw bip::interprocess_exception(bip::error_info(errno));
        }
        if (current < size) {
            // tmpfs reserves the pages; a file system that cannot is fine too.
            const int rc = ::posix_fallocate(object.get_mapping_handle().handle, 0, size);
            if (rc != 0 && rc != EOPNOTSUPP) {
                throw bip::interprocess_exception(bip::error_info(rc));
            }
            object.truncate(size);
        }
        region = std::make_shared<bip::mapped_region>(object, bip::read_write);
        baseAddress = region->get_address();
    } catch (const bip::interprocess_exception& e) {
        region.reset();
        baseAddress = nullptr;
        printError(e);
    }
}

bmc::coolshare::ThermalTables* THERMAL_LOG::tables() const
{
    if (baseAddress == nullptr || region->get_size() < sizeof(ThermalTables)) {
        return nullptr;
    }
    return static_cast<ThermalTables*>(baseAddress);
}

// Runs `body` on the tables between a wait and a release of the semaphore.
// A semaphore that fails is unusable for everyone: its name is removed so
// that the next opener starts a fresh one.
template <class Body>
int THERMAL_LOG::locked(Body&& body)
{
    ThermalTables* t = tables();
    if (t == nullptr) {
        return outOfRange;
    }
    for (;;) {
        try {
            semaphore.wait();
            break;
        } catch (const bip::interprocess_exception& e) {
            if (e.get_native_error() == EINTR) {
                continue; // a signal is not a failure of the semaphore
            }
            bip::named_semaphore::remove(lockName.c_str());
            printError(e);
            return lockFailed;
        }
    }
    const int result = body(*t);
    try {
        semaphore.post();
    } catch (const bip::interprocess_exception& e) {
        bip::named_semaphore::remove(lockName.c_str());
        printError(e);
        return lockFailed;
    }
    return result;
}

int THERMAL_LOG::AddSensor(const sensordata_S& record)
{
    return locked(
        [&record](ThermalTables& t) { return addRecord(t.sensorCount, t.sensors, record); });
}

int THERMAL_LOG::AddThermalInventory(const thermalinventory_S& record)
{
    return locked(
        [&record](ThermalTables& t) { return addRecord(t.inventoryCount, t.inventory, record); });
}

int THERMAL_LOG::UpdateSensorReading(const std::string& name, double reading)
{
    return locked([&name, reading](ThermalTables& t) {
        return updateRecord(t.sensorCount, t.sensors, name,
                            [reading](sensordata_S& r) { r.reading = reading; });
    });
}

int THERMAL_LOG::UpdateSensorPWM(const std::string& name, double pwm)
{
    return locked([&name, pwm](ThermalTables& t) {
        return updateRecord(t.sensorCount, t.sensors, name,
                            [pwm](sensordata_S& r) { r.pwm = pwm; });
    });
}

int THERMAL_LOG::UpdateSensorHealth(const std::string& name, health_S health)
{
    return locked([&name, health](ThermalTables& t) {
        return updateRecord(t.sensorCount, t.sensors, name,
                            [health](sensordata_S& r) { r.health = health; });
    });
}

int THERMAL_LOG::UpdateThermalInventory(const std::string& name, double value)
{
    return locked([&name, value](ThermalTables& t) {
        return updateRecord(t.inventoryCount, t.inventory, name,
                            [value](thermalinventory_S& r) { r.value = value; });
    });
}
