#pragma once

// The thermal shared-memory log: sensor records and inventory records in a
// POSIX shared-memory segment that several processes of the controller read
// and write. Every access to the tables is serialised across processes by
// the named semaphore "shmaccesslock". Under a path root ($BMC_SYSROOT) the
// segment and the semaphore get names of that board (boardIpcName), so that
// boards sharing one machine do not share them.
//
// The segment layout is shared with programs that are not part of this
// tree, so it binds byte for byte:
//
//   0      int32   sensor record count
//   4      int32   inventory record count
//   8      8 bytes not used here
//   16     256 sensordata_S records of 120 bytes
//   30736  256 thermalinventory_S records of 32 bytes
//   38928  the rest of the segment, not used by the methods
//
// Records fill slots 0 to count - 1 in the order they were added and are
// never removed. Names are compared on at most 19 characters when a record
// is added and as a whole when one is updated.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#define COOLSHARE_EXPORT __attribute__((visibility("default")))

// A sensor's health, stored as given; its meaning belongs to the processes
// that write and read it.
struct health_S
{
    uint32_t value;
};

struct sensordata_S
{
    char name[24];         // NUL-terminated
    double pwm;            // UpdateSensorPWM
    double reading;        // UpdateSensorReading
    uint8_t reserved1[32]; // kept as the adding process gave them
    health_S health;       // UpdateSensorHealth
    uint8_t reserved2[44]; // kept as the adding process gave them
};

struct thermalinventory_S
{
    char name[24]; // NUL-terminated
    double value;  // UpdateThermalInventory
};

namespace bmc::coolshare {

inline constexpr std::size_t maxRecords = 256;
// Characters of a name that take part in the duplicate test of an add.
inline constexpr std::size_t addCompareLength = 19;

struct ThermalTables
{
    int32_t sensorCount;
    int32_t inventoryCount;
    uint8_t unused[8];
    sensordata_S sensors[maxRecords];
    thermalinventory_S inventory[maxRecords];
};

// The platform's name of the semaphore; boardIpcName gives the one in use.
inline constexpr const char* semaphoreName = "shmaccesslock";

// The name a machine-wide shared-memory segment or named semaphore has on
// this board: `name` as given when there is no path root; under
// $BMC_SYSROOT `name` followed by "." and 16 hex digits of a hash of the
// root's absolute path, so that every process of one board derives the same
// name and two boards on one machine different ones. A leading "/" is kept.
COOLSHARE_EXPORT std::string boardIpcName(std::string_view name);

} // namespace bmc::coolshare

static_assert(sizeof(health_S) == 4);
static_assert(sizeof(sensordata_S) == 120);
static_assert(offsetof(sensordata_S, pwm) == 24);
static_assert(offsetof(sensordata_S, reading) == 32);
static_assert(offsetof(sensordata_S, health) == 72);
static_assert(sizeof(thermalinventory_S) == 32);
static_assert(offsetof(thermalinventory_S, value) == 24);
static_assert(offsetof(bmc::coolshare::ThermalTables, inventoryCount) == 4);
static_assert(offsetof(bmc::coolshare::ThermalTables, sensors) == 16);
static_assert(offsetof(bmc::coolshare::ThermalTables, inventory) == 30736);
static_assert(sizeof(bmc::coolshare::ThermalTables) == 38928);

class COOLSHARE_EXPORT THERMAL_LOG
{
public:
    // Result codes of the methods.
    enum Result : int
    {
        done = 0,
        outOfRange = 1, // table full on add, count above 256 on update, or no tables mapped
        duplicate = 2,  // add: the first 19 characters name an existing record
        notFound = 3,   // update: no record of that name
        lockFailed = 4, // waiting on or releasing the semaphore failed
        emptyName = 5,  // add: the record has no name
    };

    // Opens the semaphore (creating it; a failure throws
    // boost::interprocess::interprocess_exception) and opens or creates the
    // segment `name` ("/" put in front unless present; under a path root the
    // board's name for it, see boardIpcName) with at least `size`
    // bytes: a smaller existing segment is grown, a larger one kept as it
    // is. When the segment cannot be opened, sized or mapped the error is
    // printed and the object has no mapping; its methods then return 1.
    THERMAL_LOG(const std::string& name, int size);

    // Leaves the semaphore's name in place: processes outside this one keep
    // using it, and removing it would let the next opener create a second
    // semaphore that no longer excludes them. The segment stays as well.
    ~THERMAL_LOG() {}

    THERMAL_LOG(const THERMAL_LOG&) = delete;
    THERMAL_LOG& operator=(const THERMAL_LOG&) = delete;

    int AddSensor(const sensordata_S& record);
    int UpdateSensorReading(const std::string& name, double reading);
    int UpdateSensorPWM(const std::string& name, double pwm);
    int UpdateSensorHealth(const std::string& name, health_S health);
    int AddThermalInventory(const thermalinventory_S& record);
    int UpdateThermalInventory(const std::string& name, double value);

    // The mapped segment, for the bytes past the tables that its owner
    // writes directly; null when nothing is mapped.
    void* base() const { return baseAddress; }
    std::size_t size() const { return region ? region->get_size() : 0; }

private:
    template <class Body>
    int locked(Body&& body);
    bmc::coolshare::ThermalTables* tables() const;

    std::shared_ptr<boost::interprocess::mapped_region> region;
    std::string lockName; // the semaphore's name on this board
    boost::interprocess::named_semaphore semaphore;
    void* baseAddress = nullptr;
};
