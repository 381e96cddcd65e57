/*
 * Turns the backplane service's D-Bus properties into one published number, driveType. A property
 * change arms a timer, its expiry leads to a fresh read of the backplane object and then of the
 * bays, and readRecord filters each reply before a slot size is published. Nothing read is kept
 * between passes, so every pass decides driveType anew. The publisher must be owned by a
 * shared_ptr before it is started, because its callbacks hold only weak references.
 */
#include "coolplanload.hpp"

#include "boardroot/boardroot.hpp"
#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"

#include <chrono>

namespace bmc::coolplanload {

// Absent properties stay empty without complaint, while one of another type also stays empty but
// is named in wrongType. Reading goes on after a mismatch: location as uint32 16 with slotSize as
// uint16 20 gives slotSize 20 and wrongType "location", so callers must test wrongType before
// using the fields.
Record readRecord(const Properties& properties)
{
    Record record;
    for (const auto& [name, field] :
         {std::pair{"bayCnt", &Record::bayCnt}, std::pair{"location", &Record::location},
          std::pair{"slotSize", &Record::slotSize}}) {
        const auto it = properties.find(name);
        if (it == properties.end()) {
            continue;
        }
        if (!it->second.containsValueOfType<uint16_t>()) {
            if (!record.wrongType) {
                record.wrongType = name;
            }
            continue;
        }
        record.*field = it->second.get<uint16_t>();
    }
    return record;
}

std::string backplaneRule()
{
    return std::string("type='signal',member='PropertiesChanged',path_namespace='") +
           backplanePath + "',sender='" + backplaneService + "'";
}

DrivePublisher::DrivePublisher(std::shared_ptr<dbus::Connection> conn,
                               std::shared_ptr<dbus::Interface> driveType, bool debug)
    : conn_(std::move(conn)), driveType_(std::move(driveType)), debug_(debug), timer_(conn_->io())
{}

void DrivePublisher::start()
{
    // The match and the timer belong to this object, so a shared pointer captured in their
    // handlers would keep it alive in a cycle. Without a shared_ptr owner the weak pointer is
    // empty and changes are ignored.
    std::weak_ptr<DrivePublisher> weak = weak_from_this();
    match_ = std::make_unique<dbus::Match>(conn_, backplaneRule(), [weak](sdbus::Message&) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A new change restarts the wait: one read after the last of a burst.
        self->timer_.expires_after(scaled(std::chrono::seconds(1)));
        self->timer_.async_wait([weak](const boost::system::error_code& ec) {
            if (auto s = weak.lock()) {
                s->onBackplaneTimer(ec);
            }
        });
    });
}

void DrivePublisher::onBackplaneTimer(const boost::system::error_code& ec)
{
    // Restarting the timer cancels the pending wait, which still calls its handler with
    // operation_aborted; reading then would defeat the wait for the end of a burst.
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    bmc::err() << "BP timer is called\n";
    if (readBackplaneBays() != 0) {
        bmc::err() << "error reading BP config" << std::endl;
        publish(unreadDriveType);
    }
}

void DrivePublisher::publish(int32_t value)
{
    if (!driveType_->setProperty<int32_t>("driveType", value)) {
        bmc::err() << "error setting value property to " << value << "\n";
    }
}

// A failed call and a reply that does not unpack as a property map both come back as nullopt, so
// callers handle a single kind of failure.
std::optional<Properties> DrivePublisher::getAll(const std::string& path, const char* interface)
{
    try {
        auto reply = conn_->call(backplaneService, path, "org.freedesktop.DBus.Properties",
                                 "GetAll", std::string(interface));
        Properties properties;
        reply >> properties;
        return properties;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

int DrivePublisher::readBackplaneBays()
{
    const auto api = getAll(backplanePath, backplaneApi);
    if (!api) {
        bmc::err() << "Error getting BP Inventory\n";
        return -1;
    }
    const Record backplane = readRecord(*api);
    if (backplane.wrongType) {
        bmc::err() << "bayCnt is not an unsigned 16-bit value\n";
    } else if (backplane.bayCnt) {
        bmc::out() << "bayCount:" << *backplane.bayCnt << "\n" << *backplane.bayCnt << "\n";
    }

    bool driveBayFound = false;
    // The range is fixed by baysRead, not by bayCnt: a backplane reporting 8 bays still has only
    // bay0 to bay3 read. A bay that fails is skipped without ending the pass.
    for (int i = 0; i < baysRead; ++i) {
        const std::string path = std::string(backplanePath) + "/bay" + std::to_string(i);
        if (debug_) {
            bmc::out() << path << "\n";
        }
        const auto bay = getAll(path, bayApi);
        if (!bay) {
            bmc::err() << "Failed to get proper bay start from Index=" << i << std::endl;
            continue;
        }
        const Record record = readRecord(*bay);
        if (record.wrongType) {
            bmc::err() << "bay " << i << ": \"" << *record.wrongType
                       << "\" is not an unsigned 16-bit value, bay skipped\n";
            continue;
        }
        // Each bay has its own location: one without it is not the drive bay.
        if (record.location) {
            bmc::out() << "locaion " << *record.location << "\n";
        }
        // An empty location compares unequal to 16. Should two bays match, both are published and
        // the higher index stands.
        if (record.location == driveBayLocation && record.slotSize) {
            bmc::out() << "slotSize:" << *record.slotSize << std::endl;
            publish(*record.slotSize);
            driveBayFound = true;
        }
    }
    std::fflush(stdout);
    // Also reached when no bay answered: the result is then 15 and a return of 0, since 255 is
    // kept for a backplane object that gave no reply.
    if (!driveBayFound) {
        // The type is unknown again, not the last one seen.
        publish(initialDriveType);
    }
    return 0;
}

} // namespace bmc::coolplanload
