#pragma once

// bmci2c: the Linux I2C device interface (/dev/i2c-N, I2C_RDWR) behind the
// three calls a program makes on it.
//
// Two sides serve it, chosen when a node is opened. When the node under the
// path root ($BMC_SYSROOT + "/dev/i2c-N") is a character device, it is the
// kernel's: open(2), ioctl(2) and close(2) on it. Otherwise, on the
// simulated board (bmc::simulated()), it is the simulated bus N of the board
// (run/bmcsim/i2c/N under the path root, see platform/README.md), served by
// the same device models as libquori2c in the stand-in library libbmci2csim,
// which is opened by name when first needed (a controller's image carries
// libbmci2c alone; a node that is not a character device there is ENOENT): the
// node exists when the bus's directory does, and opening it for writing
// needs write access to that directory (EACCES otherwise), as the kernel's
// node needs it on the device file.
//
// The semantics are the kernel's: I2C_RDWR takes an i2c_rdwr_ioctl_data
// with up to I2C_RDWR_IOCTL_MAX_MSGS messages of at most 8192 bytes each, to
// 7-bit addresses, and gives the number of messages transferred. On the
// simulated bus the whole call holds the bus lock shared with libquori2c,
// so no other transfer on the bus comes between its messages; a write
// message followed by a read message of the same address is one exchange
// with the device (its register pointer set, then read from). A device
// that does not answer fails the call with ENXIO, one that refuses it with
// EIO; ten-bit addresses are not supported (EINVAL). A device described
// with "short_transfer" takes only the first message of a call: the call
// gives 1 (fewer messages than were sent) and the later messages, a read
// after that first write included, are not made, as an adapter that gives
// up part-way reports it.
//
// Errors: -1 with errno set, as the system calls give them. Nothing here
// throws or prints, except the simulated devices' complaints about their
// own descriptions on standard error.
//
// Threads: every call may be made from any thread; one descriptor may be
// used by several threads at once (each I2C_RDWR stays whole).

#define BMCI2C_API __attribute__((visibility("default")))

namespace bmc::i2cdev {

// Opens the adapter node `path` (as written on the board, e.g.
// "/dev/i2c-12"; put under the path root here) with open(2) `flags`.
BMCI2C_API int open(const char* path, int flags);

// ioctl(2) on a descriptor of open(). The simulated side serves I2C_RDWR
// only (ENOTTY for any other request).
BMCI2C_API int ioctl(int fd, unsigned long request, void* argument);

// Closes a descriptor of open().
BMCI2C_API int close(int fd);

// True when the descriptor is a simulated bus's.
BMCI2C_API bool simulated(int fd);

} // namespace bmc::i2cdev
