/*
 * Sends each GPIO call to one of two implementations, asking simulated() afresh every time, so the
 * choice can change between two calls in one process. The real side is the set of functions in
 * backends.hpp; the simulated side goes through a table of function pointers that simController()
 * fills once and shares from then on. When that table is missing, the callers turn the null into a
 * null line or -1 and leave errno as simController() set it.
 */
#include "bmcgpio/gpio.hpp"

#include "backends.hpp"
#include "bmcgpio/sim.hpp"
#include "boardroot/boardroot.hpp"
#include "dynlib/dynlib.hpp"

#include <cerrno>
#include <cstdio>

namespace bmc::gpio {
namespace {

// The simulated controller's calls (bmcgpio/sim.hpp), from the stand-in
// library opened by name when the simulated board first needs a line: the
// simulator is no part of this library, and a controller's image lacks it.
#define SIM_CALLS(CALL)                                                                            \
    CALL(bmcgpio_sim_open_line)                                                                    \
    CALL(bmcgpio_sim_find_line)                                                                    \
    CALL(bmcgpio_sim_get_value)                                                                    \
    CALL(bmcgpio_sim_set_value)

struct Sim
{
    SIM_CALLS(BMC_DYNLIB_MEMBER)
};

// The simulated controller, or null (errno ENOSYS, the reason on standard
// error once) when its library cannot be had.
const Sim* simController()
{
    // The static makes the load a single attempt per process, guarded against threads arriving
    // together; a failed load is remembered too and not retried.
    static const auto loaded =
        bmc::dynlib::load<Sim>(BMCGPIOSIM_SONAME, [](bmc::dynlib::Library& library, Sim& calls) {
            SIM_CALLS(BMC_DYNLIB_BIND)
        });
    if (loaded.get() == nullptr) {
        static const bool reported = [&] {
            std::fprintf(stderr, "bmcgpio: %s\n", loaded.error.c_str());
            return true;
        }();
        (void)reported;
        // Set on each failed call, not only the first, and after the print, since fprintf may
        // change errno.
        errno = ENOSYS;
    }
    return loaded.get();
}

} // namespace

bool simulated()
{
    return bmc::simulated();
}

std::unique_ptr<Line> openLine(unsigned chip, unsigned offset)
{
    try {
        if (!simulated()) {
            return detail::gpiodOpenLine(chip, offset);
        }
        const Sim* s = simController();
        // The raw pointer from the library becomes the caller's to delete, through Line's virtual
        // destructor.
        return std::unique_ptr<Line>(s != nullptr ? s->bmcgpio_sim_open_line(chip, offset)
                                                  : nullptr);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an ordinary null result, as the interface lets no
        // exception out.
        errno = ENOMEM;
        return nullptr;
    }
}

std::unique_ptr<Line> findLine(std::string_view name)
{
    try {
        if (!simulated()) {
            return detail::gpiodFindLine(name);
        }
        const Sim* s = simController();
        // Pointer and length go separately because a string_view need not end in a null byte.
        return std::unique_ptr<Line>(
            s != nullptr ? s->bmcgpio_sim_find_line(name.data(), name.size()) : nullptr);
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
    const Sim* s = simController();
    return s != nullptr ? s->bmcgpio_sim_get_value(chip, offset, activeLow, consumer.c_str()) : -1;
}

int setValue(unsigned chip, unsigned offset, int value, bool activeLow, const std::string& consumer,
             HoldCallback hold, void* data)
{
    if (!simulated()) {
        return detail::gpiodSetValue(chip, offset, value, activeLow, consumer, hold, data);
    }
    const Sim* s = simController();
    return s != nullptr ? s->bmcgpio_sim_set_value(chip, offset, value, activeLow, consumer.c_str(),
                                                   hold, data)
                        : -1;
}

} // namespace bmc::gpio
