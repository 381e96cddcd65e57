#pragma once

// libbmci2csim: the simulated board's I2C buses behind the Linux I2C device
// interface, which the I2C device library (bmci2c/i2cdev.hpp) opens by name
// on the simulated board for a node that is not the kernel's. Bus N is
// run/bmcsim/i2c/N under the path root (platform/README.md), its devices
// served by the same models as libquori2c's. Semantics and errors are
// bmci2c/i2cdev.hpp's; C names, so that it can be opened by name.

#define BMCI2CSIM_API __attribute__((visibility("default")))

extern "C" {

// Opens the simulated bus of the node `path` as written on the board
// ("/dev/i2c-N"); ENOENT when the board has no such bus.
BMCI2CSIM_API int bmci2c_sim_open(const char* path, int flags);

// ioctl(2) on a descriptor of bmci2c_sim_open: I2C_RDWR only (ENOTTY for
// any other request).
BMCI2CSIM_API int bmci2c_sim_ioctl(int fd, unsigned long request, void* argument);

// True when `fd` is a descriptor of bmci2c_sim_open not yet forgotten.
BMCI2CSIM_API bool bmci2c_sim_owns(int fd);

// Forgets `fd` (about to be closed, or a number reused by another node).
BMCI2CSIM_API void bmci2c_sim_forget(int fd);

} // extern "C"
