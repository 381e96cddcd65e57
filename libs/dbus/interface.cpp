#include "dbus/interface.hpp"

#include <cstdio>

namespace bmc::dbus {

std::shared_ptr<Interface> Interface::create(std::shared_ptr<Connection> conn,
                                             const std::string& path, const std::string& name)
{
    return std::make_shared<Interface>(Private{}, std::move(conn), path, name);
}

Interface::Interface(Private, std::shared_ptr<Connection> conn, const std::string& path,
                     const std::string& name)
    : conn_(std::move(conn)), path_(path), name_(name),
      object_(sdbus::createObject(conn_->bus(), path))
{}

Interface::~Interface()
{
    try {
        remove();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot withdraw %s at %s: %s\n", name_.c_str(), path_.c_str(),
                     e.what());
    }
}

bool Interface::initialize(bool announceAll)
{
    if (initialized_ || removed_) {
        return initialized_;
    }
    try {
        object_->finishRegistration();
    } catch (const sdbus::Error&) {
        return false;
    }
    initialized_ = true;
    try {
        object_->emitInterfacesAddedSignal({name_});
    } catch (const sdbus::Error&) {
        // No object manager covers this path: nobody to tell.
    }
    if (announceAll) {
        for (const auto& member : order_) {
            // A constant is part of the interface's introspection, not announced.
            if (properties_.at(member)->perm != Perm::constant) {
                announce(member);
            }
        }
    }
    conn_->kick();
    return true;
}

void Interface::remove()
{
    if (removed_) {
        return;
    }
    removed_ = true;
    if (!initialized_) {
        return;
    }
    initialized_ = false;
    try {
        object_->emitInterfacesRemovedSignal({name_});
    } catch (const sdbus::Error&) {
        // No object manager covers this path.
    }
    object_->unregister();
    conn_->kick();
}

void Interface::announce(const std::string& member)
{
    object_->emitPropertiesChangedSignal(name_, {member});
    conn_->kick();
}

const sdbus::Message* Interface::currentMessage() const
{
    return object_->getCurrentlyProcessedMessage();
}

void Interface::requireCaller(Caller who) const
{
    if (who == Caller::anyone) {
        return;
    }
    const sdbus::Message* message = currentMessage();
    if (message == nullptr || !conn_->senderPrivileged(*message)) {
        throw sdbus::Error(errorAccessDenied, "Not allowed for this caller");
    }
}

ObjectServer::ObjectServer(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

void ObjectServer::addManager(const std::string& path)
{
    auto object = sdbus::createObject(conn_->bus(), path);
    object->addObjectManager();
    managers_.push_back(std::move(object));
}

std::shared_ptr<Interface> ObjectServer::addInterface(const std::string& path,
                                                      const std::string& name)
{
    return Interface::create(conn_, path, name);
}

bool ObjectServer::removeInterface(const std::shared_ptr<Interface>& iface)
{
    if (!iface || !iface->initialized()) {
        return false;
    }
    iface->remove();
    return true;
}

} // namespace bmc::dbus
