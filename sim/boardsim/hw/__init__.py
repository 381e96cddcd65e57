"""The simulated hardware of the board, as the platform stand-ins keep it under
DIR/run/bmcsim (layout in platform/README.md): shared-memory segments, CPLD
registers, GPIO lines, I2C devices, ADC readings and the event logs.

Every function takes the board root first. Bad input raises HardwareError
with a message for the user."""


class HardwareError(Exception):
    """A request the simulated hardware cannot take; the text says why."""
