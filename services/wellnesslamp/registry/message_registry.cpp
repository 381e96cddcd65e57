/*
 * Walks a range of registry rows in order, comparing whole keys by length and bytes; an empty
 * range returns `last`.
 */
#include "registry/message_registry.hpp"

namespace bmc::registry {

const RegistryMessage* findRegistryMessage(const RegistryMessage* first,
                                           const RegistryMessage* last, std::string_view key)
{
    for (; first != last; ++first) {
        if (key == first->key) {
            return first;
        }
    }
    return last;
}

} // namespace bmc::registry
