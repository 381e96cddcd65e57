#include "dbus/service_follower.hpp"

#include "dbus/connection.hpp"
#include "lineout/lineout.hpp"

namespace bmc::dbus {

namespace {

constexpr const char* busName = "org.freedesktop.DBus";

std::string ownerChangedRule(const std::string& name)
{
    return "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
           name + "'";
}

} // namespace

ServiceFollower::ServiceFollower(std::shared_ptr<Connection> conn, std::string name,
                                 Handler onNewOwner)
    : conn_(std::move(conn)), name_(std::move(name)), onNewOwner_(std::move(onNewOwner))
{
    // The match goes in before the question, so that no change between the
    // two is missed; a change the answer already shows is not told twice.
    match_ = std::make_unique<Match>(conn_, ownerChangedRule(name_),
                                     [this](sdbus::Message& m) { onOwnerChanged(m); });
    // A name nobody owns is an answer, not an error.
    std::optional<sdbus::Error> error;
    auto reply =
        conn_->tryCall(error, busName, "/org/freedesktop/DBus", busName, "GetNameOwner", name_);
    if (reply) {
        *reply >> owner_;
    } else if (error->getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") {
        throw *error;
    }
}

void ServiceFollower::onOwnerChanged(sdbus::Message& message)
{
    std::string name, oldOwner, newOwner;
    try {
        message >> name >> oldOwner >> newOwner;
    } catch (const sdbus::Error& e) {
        bmc::err() << "Unreadable NameOwnerChanged for " << name_ << ": " << e.getMessage() << "\n";
        return;
    }
    // A change the answer at construction already showed is not told again,
    // nor is the loss of an owner that was gone by then.
    if (name != name_ || newOwner == owner_ || (newOwner.empty() && oldOwner != owner_)) {
        return;
    }
    owner_ = newOwner;
    if (!owner_.empty() && onNewOwner_) {
        onNewOwner_(owner_);
    }
}

} // namespace bmc::dbus
