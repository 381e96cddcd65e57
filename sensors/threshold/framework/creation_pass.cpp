/*
 * Hands each wanted configuration interface of a looked-up tree to the daemon's callback, object
 * by object. A false from the callback passes up through the helper and ends the whole walk,
 * objects still to come included. A std::invalid_argument drops either one interface or the rest
 * of one object, depending on the skip setting, and the walk goes on. Any other exception leaves
 * the walk and reaches its caller.
 */
#include "threshold/creation_pass.hpp"

#include <algorithm>
#include <stdexcept>

namespace bmc::threshold {

namespace {

// The interfaces of one object; false when the pass is to end.
bool walkObject(const std::string& path, const SensorConfigInterfaces& interfaces,
                const CreationWalk& walk, const CreateFromInterface& create)
{
    for (const auto& [interface, properties] : interfaces) {
        if (std::find(walk.interfaces.begin(), walk.interfaces.end(), interface) ==
            walk.interfaces.end()) {
            bmc::out() << interface << std::endl;
            continue;
        }
        if (walk.verbose) {
            bmc::out() << "Interface: " << interface << std::endl;
        }
        // No try here: the exception has to leave this function for the object's remaining
        // interfaces to be passed over. If B throws among A, B and C, what A created stays and C
        // is not tried.
        if (walk.skip == CreationWalk::Skip::object) {
            if (!create(path, interface, interfaces)) {
                return false;
            }
            continue;
        }
        try {
            if (!create(path, interface, interfaces)) {
                return false;
            }
        } catch (const std::invalid_argument& e) {
            bmc::err() << "Skipped configuration " << path << " " << interface << ": " << e.what()
                       << "\n";
        }
    }
    return true;
}

} // namespace

void walkConfiguration(const SensorConfigTree& tree, const CreationWalk& walk,
                       const CreateFromInterface& create)
{
    for (const auto& [path, interfaces] : tree) {
        if (walk.verbose) {
            bmc::out() << "Path: " << path << std::endl;
        }
        try {
            if (!walkObject(path, interfaces, walk, create)) {
                return;
            }
        } catch (const std::invalid_argument& e) {
            // Only an object-wide skip lets one through to here.
            bmc::err() << "Skipped configuration " << path << ": " << e.what() << "\n";
        }
    }
}

} // namespace bmc::threshold
