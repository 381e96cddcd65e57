#pragma once

// The pin map: the process-wide table that turns a board signal's name into
// a GPIO line number or a CPLD bit, byte or group number.
//
// It is read from /usr/share/libpinmap/configurations/pin-mapping.json (under
// the path root) by the first pin operation of the process; the numbers of
// its cpld entries are then taken from the compiled-in CPLD name table, so
// they do not depend on what the file says. Names are compared after
// normalisation: a leading "MM_" and then a trailing "_N" are dropped.
//
// After loading the map is only read; the numbering functions below are the
// only writers and are meant for the loading code and for tools.

#include <cstdint>
#include <string>
#include <vector>

#ifndef PINMAP_EXPORT
#define PINMAP_EXPORT __attribute__((visibility("default")))
#endif

struct PinChannelMapping
{
    std::string pin_name;         // normalised signal name
    std::string pin_control_type; // "gpio", "cpld", or stored but not served
    int32_t pin_num = 0;          // GPIO number, or CPLD bit/byte/group number
    int32_t access_type = -1;     // 0 bit, 2 group, anything else byte
    uint32_t reserved = 0;
    uint8_t event_type = 6; // line request type for pin events: 4, 5 or 6
    bool name_match = false;
    bool pin_match = false;
};

// The entries in the order of the file. Empty until the first pin operation.
extern PINMAP_EXPORT std::vector<PinChannelMapping> pin_channel_mapping;

// One numbering step for the already normalised `name`: the first non-gpio
// entry of that name gets `number` (or its pin_match flag when it already
// had it); gpio entries walked over are flagged as matched. Loads the map
// first; false when loading fails or no non-gpio entry has the name.
PINMAP_EXPORT bool validate_pin_mapping(std::string& name, int number);

// The two numbering passes over the CPLD name table (pins, then groups).
PINMAP_EXPORT void cpld_pin_number_mapping();
PINMAP_EXPORT void cpld_group_number_mapping();

extern "C" {

// Prints the map on standard output, one line per entry; "parsing failed"
// when it cannot be loaded.
PINMAP_EXPORT void displayGPIOChannelFile(void);

} // extern "C"
