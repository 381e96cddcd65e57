// Reading and writing pins and groups by name.

#include "bmcgpio/gpio.hpp"
#include "boardroot/boardroot.hpp"
#include "boundary.hpp"
#include "dynlib/dynlib.hpp"
#include "gatectl.h"
#include "gpiod_lookup.hpp"
#include "pin_map_internal.hpp"
#include "pinmap/pinmap.hpp"
#include "thread_label.hpp"

#include <cstdio>
#include <string_view>

namespace {

using bmc::pinmap::findPinMapping;

// getGPIOline's look-up of a libgpiod line (gpiod_lookup.hpp): a library
// of its own, linked with libgpiod's C++ binding, opened when the call first
// looks for a chip, so that the processes that never ask for a line object
// (every daemon) map neither it nor the binding.
#define GPIOD_LOOKUP_CALLS(CALL) CALL(pinmap_gpiod_find_line)

// The same macro list declares the members here and binds them in gpiodLookup, so a call added to
// the list appears in both places.
struct GpiodLookup
{
    GPIOD_LOOKUP_CALLS(BMC_DYNLIB_MEMBER)
};

const GpiodLookup* gpiodLookup()
{
    // A static local runs the load once, even with several threads calling, and keeps its result.
    // A failed load is kept too: later calls return null without another try.
    static const auto loaded = bmc::dynlib::load<GpiodLookup>(
        PINMAP_GPIOD_SONAME, [](bmc::dynlib::Library& library, GpiodLookup& calls) {
            GPIOD_LOOKUP_CALLS(BMC_DYNLIB_BIND)
        });
    if (loaded.get() == nullptr) {
        // The static initializer prints the error on the first failing call only; later calls skip
        // it.
        static const bool reported = [&] {
            std::fprintf(stderr, "getGPIOline: %s\n", loaded.error.c_str());
            return true;
        }();
        (void)reported;
    }
    return loaded.get();
}

// An exclusive bound: GPIO numbers run from 0 to 255.
constexpr unsigned int gpioCount = 256;

using Kind = bmc::pinmap::PinKind;

// Turns the mapping's text type and access number into one value the callers can switch on. The
// access number counts only for "cpld" entries: 0 is a bit, 2 a group, and any other number a
// byte.
Kind kindOf(const PinChannelMapping& entry)
{
    // Compared as views of known length: every pin access asks.
    const std::string_view type = entry.pin_control_type;
    if (type == std::string_view("gpio")) {
        return Kind::gpio;
    }
    if (type != std::string_view("cpld")) {
        return Kind::other;
    }
    switch (entry.access_type) {
        case 0:
            return Kind::cpldBit;
        case 2:
            return Kind::cpldGroup;
        default:
            return Kind::cpldByte;
    }
}

void say(const char* message)
{
    std::fputs(message, stdout);
}

// Reads a CPLD bit or byte pin into `value`; false, after saying so, when
// the CPLD read fails.
bool readCpldPin(Kind kind, int32_t pin, uint8_t* value)
{
    const bool bit = kind == Kind::cpldBit;
    // `kind` must be cpldBit or cpldByte, because everything but cpldBit is read as a byte.
    // Callers sort out the other kinds first.
    if ((bit ? cpld_read_bit(pin, value) : cpld_read_byte(pin, value)) != 0) {
        say(bit ? "cpld read bit error\n" : "cpld read byte error\n");
        return false;
    }
    return true;
}

// BMC_ReadPin of a pin of `kind` numbered `number`.
int readPin(Kind kind, int32_t number)
{
    uint8_t value = 0;
    switch (kind) {
        case Kind::gpio:
            // A negative number becomes a large unsigned one, which BMC_ReadGPIO refuses: -1 turns
            // into 4294967295, far above gpioCount.
            return BMC_ReadGPIO(static_cast<unsigned int>(number));
        case Kind::cpldByte:
        case Kind::cpldBit:
            // The byte widens to 0 to 255, so a value that was read cannot be mistaken for the -1
            // of a failure.
            return readCpldPin(kind, number, &value) ? value : -1;
        case Kind::cpldGroup: // a group is read with BMC_ReadGroup
        case Kind::other:
            break;
    }
    return -1;
}

// The entry of the CPLD group `name`, or null: after saying so when the
// name is not the CPLD's.
const PinChannelMapping* groupEntry(const char* name)
{
    const PinChannelMapping* entry = findPinMapping(name);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->pin_control_type != "cpld") {
        say("Incorrect entries in json file\n");
        return nullptr;
    }
    // A CPLD bit or byte is refused without a message; only a name of another type is reported
    // above.
    if (entry->access_type != 2) {
        return nullptr;
    }
    return entry;
}

} // namespace

extern "C" {

int BMC_ReadGPIO(unsigned int gpio)
{
    if (gpio >= gpioCount) {
        return -1;
    }
    return bmc::pinmap::atBoundary(-1, [gpio] {
        return bmc::gpio::getValue(gpio / bmc::gpio::linesPerChip, gpio % bmc::gpio::linesPerChip,
                                   false, bmc::pinmap::threadLabel().data());
    });
}

int BMC_WriteGPIO(unsigned int gpio, int value, PinHoldCallback hold)
{
    // Refuses the number before any chip is touched. Pin numbers cast from negative values end
    // here as well.
    if (gpio >= gpioCount) {
        return -1;
    }
    // `hold` is handed on unchanged with a null last argument. An exception derived from
    // std::exception comes back as -1.
    return bmc::pinmap::atBoundary(-1, [gpio, value, hold] {
        return bmc::gpio::setValue(gpio / bmc::gpio::linesPerChip, gpio % bmc::gpio::linesPerChip,
                                   value, false, bmc::pinmap::threadLabel().data(), hold, nullptr);
    });
}

// Returns the value itself, or -1 for an unknown name, a failed read, a group or an unsupported
// type. BMC_ReadPin_Data keeps the value and the result apart.
int BMC_ReadPin(const char* pinName)
{
    const PinChannelMapping* entry = findPinMapping(pinName);
    return entry == nullptr ? -1 : readPin(kindOf(*entry), entry->pin_num);
}

int BMC_ReadPin_Data(const char* pinName, uint8_t* data)
{
    const PinChannelMapping* entry = findPinMapping(pinName);
    // An unknown name and a null `data` share this message and result. Failure is 1 in this call,
    // not the -1 of BMC_ReadPin.
    if (entry == nullptr || data == nullptr) {
        say("\nnullptr error\n");
        return 1;
    }
    switch (const Kind kind = kindOf(*entry)) {
        case Kind::gpio: {
            const int value = BMC_ReadGPIO(static_cast<unsigned int>(entry->pin_num));
            // Only 0 and 1 are levels. Anything else, such as the -1 of a failed read, must not be
            // cut down to a byte: -1 would be stored as 255.
            if (value != 0 && value != 1) {
                return 1;
            }
            *data = static_cast<uint8_t>(value);
            return 0;
        }
        case Kind::cpldByte:
        case Kind::cpldBit:
            // The CPLD call writes straight into the caller's byte, with no local copy in between.
            return readCpldPin(kind, entry->pin_num, data) ? 0 : 1;
        case Kind::cpldGroup:
        case Kind::other:
            break;
    }
    return 1;
}

int BMC_ReadGroup(const char* groupName)
{
    const PinChannelMapping* entry = groupEntry(groupName);
    if (entry == nullptr) {
        return -1;
    }
    // A group value has 16 bits, so a successful result lies between 0 and 65535 and stays
    // distinct from -1.
    uint16_t value = 0;
    if (cpld_read_group(entry->pin_num, &value) != 0) {
        say("cpld read group error\n");
        return -1;
    }
    return value;
}

int BMC_WriteToPin(const char* pinName, int value, PinHoldCallback hold)
{
    const PinChannelMapping* entry = findPinMapping(pinName);
    if (entry == nullptr) {
        return -1;
    }
    switch (kindOf(*entry)) {
        case Kind::gpio:
            // Any nonzero value drives the GPIO as 1, so 5 is written as 1. The CPLD cases pass
            // `value` on as it is, and `hold` is used for GPIO pins only.
            return BMC_WriteGPIO(static_cast<unsigned int>(entry->pin_num), value != 0 ? 1 : 0,
                                 hold);
        case Kind::cpldByte:
            if (cpld_write_byte(entry->pin_num, value) != 0) {
                say("cpld write byte error \n");
                return -1;
            }
            return 0;
        case Kind::cpldBit:
            if (cpld_write_bit(entry->pin_num, value) != 0) {
                say("cpld write bit error \n");
                return -1;
            }
            return 0;
        // Groups are refused here and written with BMC_WriteToGroup.
        case Kind::cpldGroup:
        case Kind::other:
            break;
    }
    return -1;
}

int BMC_WriteToGroup(const char* groupName, int value)
{
    // groupEntry has already checked the type and access number, so pin_num here belongs to a CPLD
    // group.
    const PinChannelMapping* entry = groupEntry(groupName);
    if (entry == nullptr) {
        return -1;
    }
    if (cpld_write_group(entry->pin_num, value) != 0) {
        say("cpld write group error \n");
        return -1;
    }
    return 0;
}

} // extern "C"

// The first successful pass looks the name up and stores its kind and number; later reads go
// straight to readPin without comparing any text.
int bmc::pinmap::Pin::read()
{
    if (!resolved_) {
        // A failed load leaves `resolved_` false, so the next read tries again.
        if (loadPinMapping() != 0) {
            return -1;
        }
        if (const PinChannelMapping* entry = findPinMapping(name_.c_str())) {
            kind_ = kindOf(*entry);
            number_ = entry->pin_num;
        }
        // Set even when the name was not found: `kind_` and `number_` then keep the values they
        // had, and the name is not looked up again.
        resolved_ = true;
    }
    return readPin(kind_, number_);
}

namespace {

// The common checks of the buffer forms: the entry of a cpld name, or null
// after printing why not.
const PinChannelMapping* bufferEntry(const char* name, bool pointersPresent)
{
    // Tested apart from the other pointers, because the name is needed for the look-up and for the
    // message further down.
    if (name == nullptr) {
        say("\nnullptr error for pin_name\n");
        return nullptr;
    }
    const PinChannelMapping* entry = findPinMapping(name);
    // Callers fold the tests of their own pointers into `pointersPresent`, so a missing buffer and
    // an unknown name end the same way.
    if (entry == nullptr || !pointersPresent) {
        say("\nnullptr error\n");
        return nullptr;
    }
    if (entry->pin_control_type != "cpld") {
        say("Opetation not supportd for pin name ");
        say(name);
        return nullptr;
    }
    return entry;
}

// The result of a buffer call, with its message when it failed.
int reported(int result, const char* message)
{
    if (result != 0) {
        say(message);
    }
    return result;
}

} // namespace

extern "C" {

// bufferEntry checks the pointers and the type, kindOf then picks the bit or byte call. The result
// is 0 on success and nonzero otherwise.
int BMC_ReadBitByteFromBuf(const char* pinName, const uint8_t* buffer, uint8_t* value)
{
    const PinChannelMapping* entry = bufferEntry(pinName, buffer != nullptr && value != nullptr);
    if (entry == nullptr) {
        return 1;
    }
    switch (kindOf(*entry)) {
        case Kind::cpldBit:
            return reported(cpld_read_bit_from_buf(entry->pin_num, buffer, value),
                            "cpld read bit from buf error\n");
        case Kind::cpldByte:
            return reported(cpld_read_byte_from_buf(entry->pin_num, buffer, value),
                            "cpld read byte from buf error\n");
        default: // a group is read with BMC_ReadGroupFromBuf
            return 1;
    }
}

int BMC_WriteBitByteToBuf(const char* pinName, int value, uint8_t* buffer)
{
    const PinChannelMapping* entry = bufferEntry(pinName, buffer != nullptr);
    if (entry == nullptr) {
        return 1;
    }
    // Only bits and bytes are written here; a group falls to the default and returns 1 without a
    // message.
    switch (kindOf(*entry)) {
        case Kind::cpldBit:
            return reported(cpld_write_bit_to_buf(entry->pin_num, value, buffer),
                            "cpld write bit to buf error\n");
        case Kind::cpldByte:
            return reported(cpld_write_byte_to_buf(entry->pin_num, value, buffer),
                            "cpld write byte to buf error\n");
        default:
            return 1;
    }
}

int BMC_ReadGroupFromBuf(const char* groupName, const uint8_t* buffer, uint16_t* value)
{
    const PinChannelMapping* entry = bufferEntry(groupName, buffer != nullptr && value != nullptr);
    if (entry == nullptr) {
        return 1;
    }
    // The caller's `buffer` and `value` are known to be non-null here, since bufferEntry returns
    // null otherwise.
    return reported(cpld_read_group_from_buf(entry->pin_num, buffer, value),
                    "cpld read group from buf error\n");
}

int BMC_WriteGroupToBuf(const char* groupName, int value, uint8_t* buffer)
{
    const PinChannelMapping* entry = bufferEntry(groupName, buffer != nullptr);
    if (entry == nullptr) {
        return 1;
    }
    return reported(cpld_write_group_to_buf(entry->pin_num, value, buffer),
                    "cpld write group to buf error\n");
}

// Needs no pin name, so no mapping is consulted; the arguments and the result pass through without
// a check or message here.
int BMC_ReadBuf(uint8_t* buffer, size_t size)
{
    return cpld_read_buf(buffer, size);
}

int BMC_GetOneWirePayloads(int bus, uint8_t* payload, size_t size, size_t* length)
{
    return cpld_get_one_wire_payloads(bus, payload, size, length);
}

// Returns 1 when `line` was filled and 0 otherwise, the reverse of the buffer calls, where 0 means
// success.
int getGPIOline(std::string& pinName, gpiod::line& line)
{
    // The simulated board has no kernel GPIO chips, and the machine's own
    // must not be touched from it.
    if (bmc::simulated()) {
        return 0;
    }
    const PinChannelMapping* entry = findPinMapping(pinName.c_str());
    // The sign is tested before the cast to unsigned below, and the upper bound keeps the number
    // within the 256 GPIOs.
    if (entry == nullptr || kindOf(*entry) != Kind::gpio || entry->pin_num < 0 ||
        entry->pin_num >= static_cast<int32_t>(gpioCount)) {
        return 0;
    }
    const GpiodLookup* lookup = gpiodLookup();
    // Without the look-up library the answer is the same 0 as for a missing line; gpiodLookup has
    // already printed the reason.
    if (lookup == nullptr) {
        return 0;
    }
    const auto number = static_cast<unsigned int>(entry->pin_num);
    // The same split as in BMC_ReadGPIO, so one pin name leads to the same chip and offset in both
    // calls.
    return lookup->pinmap_gpiod_find_line(number / bmc::gpio::linesPerChip,
                                          number % bmc::gpio::linesPerChip, &line);
}

} // extern "C"
