/*
 * Routes each GPIO call to libgpiod or to the simulated controller, asking simulated() anew every
 * time. An opened Line stays with the side that made it, even if the choice changes later.
 * One-shot reads and writes go straight to the libgpiod side on a real board; on the simulated one
 * they run on a freshly opened Line through lineGetValue() and lineSetValue(), which request it,
 * access it and release it. Failures travel as null or -1 with errno.
 */
#include "bmcgpio/gpio.hpp"

#include "backends.hpp"
#include "boardroot/boardroot.hpp"

#include <cerrno>

namespace bmc::gpio {

bool simulated()
{
    return !bmc::sysroot().empty();
}

std::unique_ptr<Line> openLine(unsigned chip, unsigned offset)
{
    try {
        return simulated() ? detail::simOpenLine(chip, offset)
                           : detail::gpiodOpenLine(chip, offset);
    } catch (const std::bad_alloc&) {
        // Callers are promised null with errno, so a failed allocation becomes ENOMEM here.
        errno = ENOMEM;
        return nullptr;
    }
}

std::unique_ptr<Line> findLine(std::string_view name)
{
    try {
        return simulated() ? detail::simFindLine(name) : detail::gpiodFindLine(name);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

int getValue(unsigned chip, unsigned offset, bool activeLow, const std::string& consumer)
{
    if (!simulated()) {
        return detail::gpiodGetValue(chip, offset, activeLow, consumer);
    }
    return detail::lineGetValue(detail::simOpenLine(chip, offset), activeLow, consumer);
}

int setValue(unsigned chip, unsigned offset, int value, bool activeLow, const std::string& consumer,
             HoldCallback hold, void* data)
{
    if (!simulated()) {
        return detail::gpiodSetValue(chip, offset, value, activeLow, consumer, hold, data);
    }
    return detail::lineSetValue(detail::simOpenLine(chip, offset), value, activeLow, consumer, hold,
                                data);
}

namespace detail {

int lineGetValue(std::unique_ptr<Line> line, bool activeLow, const std::string& consumer)
{
    if (!line) {
        return -1;
    }
    if (line->request(RequestType::Input, activeLow ? flagActiveLow : 0, 0, consumer) < 0) {
        return -1;
    }
    const int value = line->getValue();
    // release() may change errno, so the reason of a failed read is kept across it.
    const int saved = errno;
    line->release();
    errno = saved;
    return value;
}

int lineSetValue(std::unique_ptr<Line> line, int value, bool activeLow, const std::string& consumer,
                 HoldCallback hold, void* data)
{
    if (!line) {
        return -1;
    }
    // The request itself puts the level on the line, so no setValue() follows; a value of 5 goes
    // in as 1.
    if (line->request(RequestType::Output, activeLow ? flagActiveLow : 0, value != 0 ? 1 : 0,
                      consumer) < 0) {
        return -1;
    }
    int rc = 0;
    if (hold != nullptr) {
        try {
            hold(data);
        } catch (...) {
            // The holder's callback failed; the line is given up all the same.
            errno = ECANCELED;
            rc = -1;
        }
    }
    line->release();
    return rc;
}

} // namespace detail
} // namespace bmc::gpio
