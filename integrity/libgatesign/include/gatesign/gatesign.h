#pragma once

/*
 * libgatesign: CPLD authentication routines of the controller.
 *
 * - the CPLD status store: the state files under /var/lib/cpld-auth, the
 *   boot loader's status entry, the flags of shared-memory segment 33 and the
 *   result codes shared by the authentication back end, the authentication
 *   service and the CPLD update service;
 * - the leveled syslog logger (levels 1 CRITICAL to 5 DEBUG, facility local7);
 * - the primary CPLD signature check: the byte handshake on the CPLD's
 *   signature registers, device detection, the signed message and the
 *   RSA-4096 / SHA-256 signature verification;
 * - the secondary (PEM) CPLDs behind the primary CPLD's SPI bridge: one
 *   bridge transaction per programming command, the command table, and the
 *   operations built on them, authentication included.
 *
 * Every routine is a plain C function, safe to call from C and C++; none
 * throws. Absolute paths given to the routines are taken under the path root
 * ($BMC_SYSROOT) like every path the system opens. Fixed pauses are scaled by
 * $BMC_TIME_SCALE.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GATESIGN_API __attribute__((visibility("default")))

/* ---- Result codes ------------------------------------------------------ */

#define CPLDAUTH_OK 0
#define CPLDAUTH_GENERIC_FAILURE 1
#define CPLDAUTH_TIMEOUT 2
#define CPLDAUTH_CTRL_READ_ERROR 3
#define CPLDAUTH_UNKNOWN_DEVICE 5
#define CPLDAUTH_FAILURE 6
#define CPLDAUTH_DISABLED 7
#define CPLDAUTH_SUCCESS 9
#define CPLDAUTH_NO_MEMORY 10
#define CPLDAUTH_RESET_AC 11
#define CPLDAUTH_KEY_MISSING 12
#define CPLDAUTH_DTS_ERROR 14
#define CPLDAUTH_UPD_REQ_WRITE_FAILED 16
#define CPLDAUTH_INVALID_RECOVERY_OPTION 17
#define CPLDAUTH_STATUS_WRITE_FAILED 18
#define CPLDAUTH_IMAGE_OPEN_FAILED 22
#define CPLDAUTH_IMAGE_STAT_FAILED 23
#define CPLDAUTH_IMAGE_TOO_SMALL 24
#define CPLDAUTH_IMAGE_MAP_FAILED 25
#define CPLDAUTH_IMAGE_NOT_VERIFIED 28
#define CPLDAUTH_IMAGE_VERIFIED 29
#define CPLDAUTH_UNSUPPORTED_CPLD 30
#define CPLDAUTH_UPDATE_IN_PROGRESS 31
#define CPLDAUTH_SHM_READ_ERROR 32
#define CPLDAUTH_RETRY 34
#define CPLDAUTH_DATA_READ_ERROR 35
#define CPLDAUTH_BUSY 36
#define CPLDAUTH_NO_SECTION 255

/* ---- Files ------------------------------------------------------------- */

#define LINUX_CPLD_STATUS_FILE "/var/lib/cpld-auth/LinuxCPLDStatus"
#define AUTH_STATUS_FILE "/var/lib/cpld-auth/AuthStatus"
#define UBOOT_CPLD_STATUS_FILE "/sys/firmware/devicetree/base/chosen/u-boot/UbootCPLDStatus"
#define CPLD_PUBLIC_KEY_FILE "/etc/shared_keys/cpld/X7R/cpld.pub"

/* Size of the buffers that hold a state name or an operation word. */
#define CPLD_STATUS_NAME_SIZE 50

/* ---- Leveled syslog logger ---------------------------------------------- */

#define LOG_LEVEL_NONE 0
#define LOG_LEVEL_CRITICAL 1
#define LOG_LEVEL_ERROR 2
#define LOG_LEVEL_WARNING 3
#define LOG_LEVEL_INFO 4
#define LOG_LEVEL_DEBUG 5

/*
 * Writes one message of level 1 to 5 (others write nothing) to syslog,
 * facility local7, as "<LEVEL WORD>: <message>"; the message is formatted
 * into 128 bytes (longer output is cut to 127 characters). Every message of
 * levels 1 to 5 is written, whatever the configured level.
 */
GATESIGN_API void logMessage(unsigned int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/*
 * The configured level (byte 0 of shared-memory segment 25), read once per
 * process and cached; a value outside 1 to 5 is replaced by 4 in the segment.
 * 0 while the segment cannot be read (the next call reads again).
 */
GATESIGN_API int currentLogLevel(void);

/*
 * logMessage for the programs that honour the configured level: the message
 * is written only when its level is at most currentLogLevel() (the default
 * level 4 while the segment cannot be read).
 */
GATESIGN_API void logLeveledMessage(unsigned int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* logMessage under the name the CPLD update service calls it by. */
GATESIGN_API void cpld_aur_log_msg(unsigned int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* ---- CPLD status store -------------------------------------------------- */

/* Rows of the LinuxCPLDStatus table: the state is stored as its name. */
enum LinuxCPLDStatusIndex
{
    LINUX_CPLD_PASS_AUTH = 0,
    LINUX_CPLD_FAIL_AUTH = 1,
    LINUX_CPLD_PASS_RECOVER_REQ = 2,
    LINUX_CPLD_PASS_RECOVER_VACPENDING = 3,
    LINUX_CPLD_PASS_RECOVER = 4,
    LINUX_CPLD_FAIL_RECOVER = 5,
    LINUX_CPLD_FAIL_EXCEED_RETRY_RECOVER = 6,
    LINUX_CPLD_PASS_UPDATE_REQ = 7,
    LINUX_CPLD_PASS_UPDATE_VACPENDING = 8,
    LINUX_CPLD_PASS_UPDATE = 9,
    LINUX_CPLD_FAIL_UPDATE = 10,
    LINUX_CPLD_PASS_USRRECOVER_REQ = 11,
    LINUX_CPLD_PASS_USRRECOVER_VACPENDING = 12,
    LINUX_CPLD_PASS_USRRECOVER = 13,
    LINUX_CPLD_FAIL_USRRECOVER = 14,
    LINUX_CPLD_INTERNAL_ERROR = 15,
    LINUX_CPLD_PASS_NOACTION = 16,
    LINUX_CPLD_STATUS_COUNT = 17
};

/* Kinds of update_linux_cpld_status. */
#define CPLD_STATUS_PASS 0
#define CPLD_STATUS_FAIL 1
#define CPLD_STATUS_REQ 2
#define CPLD_STATUS_VACPENDING 3

/*
 * Replaces the file at `path` by `length` bytes of `data`: written to a
 * temporary file in the same directory, synced and renamed over it, so the
 * file holds either the old or the new content. 0, or 1 on any failure.
 */
GATESIGN_API int write_text_file(const char* path, const char* data, size_t length);

/*
 * The first line of the file (at most size - 1 bytes), cut at its newline.
 * 0 (an empty file leaves the buffer as it was), 1 when it cannot be read.
 */
GATESIGN_API int read_file(const char* path, char* buffer, size_t size);

/*
 * Writes `text` and its terminating zero byte with write_text_file, then
 * syncs. A text of more than 50 characters is refused (1).
 */
GATESIGN_API int write_attribute_file(const char* path, const char* text);

/* read_file with the size given through a pointer. */
GATESIGN_API int read_attribute_file(const char* path, char* buffer, int* size);

/* The row of the state name, or -1. */
GATESIGN_API int linux_cpld_status_index(const char* name);

/*
 * The state recorded in LinuxCPLDStatus: its row (and its name in `out`, 50
 * bytes, when not null), or -1 when the file cannot be read or holds no
 * state name.
 */
GATESIGN_API int get_linux_cpld_status(char* out);

/*
 * Records state `index`; an index outside the table records
 * "InternalError" and gives 1. 1 when the write fails. Syncs and pauses 5 s.
 */
GATESIGN_API int set_linux_cpld_status(int index);

/*
 * Moves the recorded state to the outcome of its own operation: kind
 * CPLD_STATUS_PASS "PASS_<op>", FAIL "FAIL_<op>", REQ "PASS_<op>_req",
 * VACPENDING "PASS_<op>_vacpending". 1 when the state cannot be read, the
 * kind is unknown or the new name is not a state (then "InternalError" is
 * recorded), or the write fails.
 */
GATESIGN_API int update_linux_cpld_status(int kind);

/*
 * The operation word of a state name (between its first and second
 * underscore; "exceed" stands for "recover") into `out` (50 bytes); `out` is
 * untouched when the name has no underscore.
 */
GATESIGN_API void extract_status_operation_name(const char* status, char* out);

/* The boot loader's last CPLD status: its row, 15 for a name it does not
 * use, -1 when the entry cannot be read. */
GATESIGN_API int get_uboot_cpld_status(char* out);

/* Logs the state's message, and its event-log entry for the states that
 * have one. */
GATESIGN_API void log_linux_cpld_status(int index);

/* One event-log entry "CPLD.Embedded.1" with the message code; always 0. */
GATESIGN_API int log_cpld_event(const char* messageCode);

/* Segment 33 offset 2, authentication in progress: kind 1 boot run, 2
 * power-cycle run. 1 when a power-cycle run finds a run in progress. */
GATESIGN_API int shm_check_n_set(int kind);
GATESIGN_API void shm_clear(void);

/* Segment 33 offset 1: 0 when `value` is 0, else 2. */
GATESIGN_API void store_auth_result(int value);

/* Records "FAIL" (fail non-zero) or "PASS" in AuthStatus and segment 33;
 * syncs and pauses 5 s. */
GATESIGN_API void set_AuthStatus(int fail);

/* Segment 33 offset 4, update or recovery in progress: 0 when set here,
 * 31 when already set, 32 when the flag cannot be read or written. */
GATESIGN_API int cpld_update_shm_check_n_set(void);
GATESIGN_API void cpld_update_shm_clear(void);

/* The number of CPLDs: always 1 (the primary) on this system; 0. */
GATESIGN_API int check_cpld_dts(int* count);

/* ---- CPLD devices -------------------------------------------------------- */

/* What a CPLD's device id says about it; all zero until it is recognised. */
struct CpldDevice
{
    uint32_t device_id;
    int device_num;  /* 2100, 4300, 6900 or 9400 */
    int nvcm0_pages; /* configuration pages of 16 bytes */
    int nvcm1_pages; /* user flash pages of 16 bytes */
};

/* ---- Primary CPLD signature check --------------------------------------- */

/* Read kinds of the signature handshake. */
#define AUTH_READ_FEATURE_ROW 1
#define AUTH_READ_CONFIGURATION 2
#define AUTH_READ_SIGNATURE 4
#define AUTH_READ_DEVICE_ID 5

#define CPLD_SIGNATURE_SIZE 512

/* Writes (value << bit) & 0xFF to the control register: 0, or 3 when the
 * write fails. */
GATESIGN_API int write_auth_ctrl(int bit, int value);

/* Polls the control register until every bit of `mask` is set: 0, 2 after
 * 2,000,000 further reads without them, 3 on a read error; the last value
 * read is left in *lastValue. */
GATESIGN_API int check_bit(int* lastValue, int mask);

/*
 * Reads `count` bytes of kind `kind`: configuration bytes are appended at
 * *cursor as bit text (advancing it), the 10 feature-row bytes are appended
 * as 80 characters of bit text at the end, signature and device-id bytes are
 * stored raw at (*cursor)[i]. 0 or the first error.
 */
GATESIGN_API int read_sector(char** cursor, int kind, int count);

/* Detects the primary CPLD (at most 5 attempts): 0 and the device's row in
 * *device, else 5 or the last read error with *device zeroed. `cursor` is
 * not used. */
GATESIGN_API int detect_device_type(char** cursor, struct CpldDevice* device);

/* Authenticates the primary CPLD: 9, 6, 12, 1 or a read error code. */
GATESIGN_API int do_Auth(struct CpldDevice* device);

/*
 * Verifies a PKCS #1 v1.5 SHA-256 signature of the message with the RSA
 * public key (SubjectPublicKeyInfo PEM) in keyPath: 9 verified, 6 not
 * verified, 12 key file missing, 1 no RSA public key in it or the check
 * could not be made.
 */
GATESIGN_API int do_Validate_SHA256_RSA4096(const char* keyPath, const char* message,
                                            size_t messageLength, const unsigned char* signature,
                                            size_t signatureLength);

/* Appends the byte as eight '0'/'1' characters, most significant bit first,
 * and advances the cursor by 8. */
GATESIGN_API void format_bit_string(char** cursor, unsigned char byte);

/* ---- Secondary (PEM) CPLDs over the SPI bridge ---------------------------- */

/*
 * Rows of the command table: the command number of send_to_cpld. Each row
 * is opcode, operand 0, operand 1, operand 2, direction (1 read, 2 write)
 * and data byte count; a read row of count 0 is a plain command.
 */
enum PemCommand
{
    IDCODE_PUB = 0,            /* read 4: the device id, most significant first */
    ISC_ENABLE_X = 1,          /* enter programming mode */
    LSC_READ_INCR_NV = 2,      /* read 16: one page, the address moves on */
    ISC_ERASE = 3,             /* erase configuration and user flash */
    ISC_PROGRAM_DONE = 4,      /* set the done bit */
    LSC_INIT_ADDR_NVCM0 = 5,   /* address page 0 of the configuration */
    LSC_INIT_ADDR_NVCM1 = 6,   /* address page 0 of the user flash */
    LSC_PROG_INCR_NV = 7,      /* write 16: program one page, the address moves on */
    LSC_READ_STATUS = 8,       /* read 4: the status word */
    LSC_REFRESH = 9,           /* sent by no routine */
    ISC_DISABLE = 10,          /* leave programming mode */
    LSC_WRITE_ADDRESS = 11,    /* write 4: 0x40 0x00 page (user flash) or four zeros */
    LSC_READ_FEATURE = 12,     /* read 8: feature row bytes 0 to 7 */
    LSC_READ_FEABITS = 13,     /* read 2: feature row bytes 8 and 9 */
    ISC_PROGRAM_USERCODE = 14, /* write 4: the usercode */
    USERCODE = 15,             /* read 4: the usercode */
    NOOP = 16,
    PEM_COMMAND_COUNT = 17
};

/* Columns of a command table row. */
#define PEM_CMD_OPCODE 0
#define PEM_CMD_OPERAND_0 1
#define PEM_CMD_OPERAND_1 2
#define PEM_CMD_OPERAND_2 3
#define PEM_CMD_DIRECTION 4
#define PEM_CMD_COUNT 5

#define PEM_DIRECTION_READ 1
#define PEM_DIRECTION_WRITE 2

/* Bytes of one bridge data transfer, and of a flash page. */
#define PEM_BUFFER_SIZE 16
#define PEM_PAGE_SIZE 16

/* Flags of byte 2 of the LSC_READ_STATUS word. */
#define PEM_STATUS_BYTE 2
#define PEM_STATUS_FAIL 0x20
#define PEM_STATUS_BUSY 0x10
#define PEM_STATUS_DONE 0x01

/* Value that resets the bridge (SPI reset register) or locks its write
 * protection. */
#define PEM_RESET_VALUE 165

/* Sections of read_section. */
#define PEM_SECTION_CFG 0
#define PEM_SECTION_UFM 1

GATESIGN_API extern const unsigned char cpld_command_table[PEM_COMMAND_COUNT][6];

/*
 * One bridge transaction of command row `command`: read rows fill `data`
 * with the row's count of bytes, write rows send that many bytes from it;
 * `data` may be null for rows of count 0. 0; 1 a register failed, the
 * command number is not in the table, or a buffer is missing (then nothing
 * is started); 2 the bridge stayed busy; 35 the status register could not
 * be read.
 */
GATESIGN_API int send_to_cpld(int command, unsigned char* data);

/* Waits for read data and copies `count` (at most 16) bytes of the read
 * buffer registers: 0, 1 on a failed read or a count above 16, 2 when no
 * data came. */
GATESIGN_API int read_from_cpld(unsigned char* buffer, int count);

/* Polls LSC_READ_STATUS until the secondary CPLD is not busy: 0, or 2 after
 * 2,000,001 tries (a failed transaction is a try that is never ready). */
GATESIGN_API int wait_for_ready(void);

/* Resets the bridge's SPI state machine: 0 or 1. */
GATESIGN_API int reset_PEM_state_machine(void);

/* Puts the secondary CPLD into programming mode, or takes it out: 0 or 1. */
GATESIGN_API int enable(void);
GATESIGN_API int disable(void);

/* The secondary CPLD's device: 0 and its row in *device, or 5 with *device
 * zeroed when no id was read or the id is not known. */
GATESIGN_API int get_pem_device_id(struct CpldDevice* device);

/* Appends the 10 feature-row bytes, in read order, as 80 characters of bit
 * text at *cursor: 0 or 1. */
GATESIGN_API int read_feature_row(char** cursor);

/* Reads `length` signature bytes (a multiple of 16) from the last
 * length / 16 pages of the user flash into `buffer`: 0, or 1 when the
 * address or any page could not be read (every page is still tried). */
GATESIGN_API int read_sig(const struct CpldDevice* device, unsigned char* buffer, int length);

/* Appends section 0 (configuration) or 1 (user flash) as bit text at
 * *cursor: 0, 1, or 255 for another section. */
GATESIGN_API int read_section(const struct CpldDevice* device, int section, char** cursor);

/*
 * Authenticates the secondary CPLD behind the bridge (`cpld` only names it
 * in the log): 9 verified, 6 not verified, 12 no key, 5 unknown device,
 * 10 out of memory, 1 any other failure. Once programming mode was entered
 * it is always left again; a failed exit turns a verified signature into 1.
 */
GATESIGN_API int pem_auth(int cpld);

/* ---- The controller's boot ------------------------------------------------ */

#define CPLD_FUSE_FILE "/sys/firmware/devicetree/base/chosen/u-boot/cpldjtag"
#define CPLD_BOOT_STATUS_FILE                                                                      \
    "/sys/devices/platform/ahb/ahb:apb/f000801c.watchdog/watchdog/watchdog0/bootstatus"

/* check_reset_cause: the reset cause cannot be read or is not a number. */
#define CPLDAUTH_RESET_UNREADABLE 4

/* The boot loader's fuse entry: 0 when it exists (and *fuseFlag set to 1
 * when it reads exactly "yes"), 1 when it does not. */
GATESIGN_API int check_fuses(int* fuseFlag);

/* The reset cause in the watchdog's boot status: 11 AC power-on
 * (0x40 or 0x20), 7 controller-only reset (0x08 or 0x04), 0 another reset,
 * 4 unreadable or not a decimal number, -1 no boot status file. */
GATESIGN_API int check_reset_cause(void);

/* ---- Run lock ------------------------------------------------------------- */

/*
 * One CPLD authentication, recovery or update at a time: flock(2) on this
 * file. The authentication back end holds it for its whole run; the
 * update-busy flag is tested and set under it. Held per process and
 * counted, so a routine that takes it inside a run that holds it goes on.
 */
#define CPLD_RUN_LOCK_FILE "/run/cpld-auth.lock"

/* Takes the run lock: 0 held, CPLDAUTH_BUSY when another process holds it
 * and `wait` is 0 (else it waits), 1 when the lock file cannot be used. */
GATESIGN_API int cpld_run_lock(int wait);
/* Gives one hold of the run lock back. */
GATESIGN_API void cpld_run_unlock(void);

/* ---- CPLD recovery -------------------------------------------------------- */

#define CPLD_RECOVERY_AUTO 0
#define CPLD_RECOVERY_USER 1

#define CPLD_RECOVERY_PAYLOAD_ROOT "/media/hostfw/27763/"
#define CPLD_UPDATE_PAYLOAD_ROOT "/media/hostfw/cpldupdate/"
#define CPLD_UPDATE_JOB_ID_FILE "/var/lib/cpld-update/JobID"
#define CPLD_RAW_DEVICE "/dev/mmcblk0"
#define CPLD_RAW_OFFSET 49807360L /* 0x2F80000 */
#define CPLD_RAW_IMAGE_SIZE 524288L
#define CPLD_RAW_BLOCK_SIZE 512
#define CPLD_UPD_REQ_GROUP "CPLD_UPD_REQ"

/* Buffers of a path (255 characters and the zero byte) and of a file-name
 * prefix or extension. */
#define CPLD_PATH_SIZE 256
#define CPLD_SUBSTRING_SIZE 100

/*
 * Restores the CPLDs from their signed images: the images under the payload
 * root are verified, the primary's copied to the raw device, the request
 * bits set in CPLD_UPD_REQ (option 0: `failedMask`, option 1: every
 * verified CPLD), the request recorded, the host powered off and the
 * controller reset. Returns only when that did not happen: 1 not started or
 * no reset, 14 or 30 unusable CPLD count, 16 request write failed, 17
 * invalid option, 18 state write failed.
 */
GATESIGN_API int cpld_recovery(int option, uint8_t failedMask);

/* Records a failed recovery (option 0 FAIL_recover, 1 FAIL_usrrecover) and
 * logs the state: 18 when the write failed, else 0. */
GATESIGN_API int fail_recovery_status(int option);

/*
 * Undoes a recovery request that got no controller reset: the failure is
 * recorded (fail_recovery_status), the update-busy flag cleared, the state
 * logged and CPLD_UPD_REQ cleared. 16 when the group cannot be cleared, 18
 * when the state cannot be written, else 0.
 */
GATESIGN_API int cpld_recovery_undo(int option);

/*
 * The recovery request of this controller boot, for a service restarted
 * before its reset came: "auto" or "user", then "asked" from before the
 * recovery starts and "taken" once the recovery holds the update-busy flag;
 * emptied when the recovery returns. It lives in /run, which every boot
 * starts empty (its tmpfiles.d entry makes the file there), and is written
 * and read only under the run lock.
 */
#define CPLD_RECOVERY_RECORD_FILE "/run/cpld-auth.recovery"
#define CPLD_RECOVERY_NONE (-1)

/* cpld_recovery with its request recorded while it runs (under the run
 * lock, which it then holds to the end; when another process holds the lock
 * the recovery is refused as cpld_recovery refuses it). Same results. */
GATESIGN_API int cpld_recovery_recorded(int option, uint8_t failedMask);

/*
 * Undoes the recovery request of this boot whose process ended inside the
 * recovery: one recorded as "taken" while the update-busy flag, which no
 * controller reset leaves set, is still set (cpld_recovery_undo). A request
 * that got its reset left no record; one that ended before it took the flag
 * has nothing to undo. The record is emptied. Returns the option undone, or
 * CPLD_RECOVERY_NONE (also while another process holds the run lock).
 */
GATESIGN_API int cpld_recovery_undo_interrupted(void);

/* Appends the file-name prefix and extension of CPLD `select` (0 "pri"
 * ".jbcplus", 1 "sec", 2 "tri", 3 "qua" ".jedplus") to the two buffers of
 * CPLD_SUBSTRING_SIZE bytes: 0, or 30 for another select. */
GATESIGN_API int find_substrings_by_cpld_select(int select, char* prefix, char* extension);

/* The first "payload/" directory, in name order, under the payload root
 * (the update root while a CPLD update job is pending) into `out`
 * (CPLD_PATH_SIZE bytes): 0 or 1. */
GATESIGN_API int find_payload_path(char* out);

/* The first regular file, in name order, of `directory` whose name contains
 * `prefix` and ends with `extension`, into `out` (CPLD_PATH_SIZE bytes):
 * 0 or 1. Links and paths over 255 characters are not taken. */
GATESIGN_API int check_directory_for_plus_file(char* out, const char* directory, const char* prefix,
                                               const char* extension);

/* Verifies a signed image file (the image, then 512 signature bytes):
 * 29 verified, 28 not, 22 not opened, 23 not examined, 24 1024 bytes or
 * less, 25 not read. */
GATESIGN_API int authenticate_plusfile(const char* path);

/* Copies a primary image file of exactly 524288 bytes to the raw device at
 * 0x2F80000 and syncs it: 0 or 1. */
GATESIGN_API int copy_jbcplus_to_raw(const char* path);

/*
 * A signed image file read once, for a caller that checks, verifies and
 * copies or unpacks the very same bytes: a regular file of at most
 * `maxSize` bytes, opened without following a link and without waiting on
 * anything that is not a regular file. 0 and the bytes in *file (release
 * them with release_plusfile); 22 not opened, 23 not a regular file,
 * 25 larger than maxSize or not read whole.
 */
struct PlusFile
{
    unsigned char* data;
    size_t size;
};
#define CPLD_PLUS_FILE_MAX_SIZE (64UL << 20)
GATESIGN_API int read_plusfile(const char* path, size_t maxSize, struct PlusFile* file);
GATESIGN_API void release_plusfile(struct PlusFile* file);

/* authenticate_plusfile on bytes already read: 29 verified, 28 not,
 * 24 1024 bytes or less. */
GATESIGN_API int authenticate_plusfile_data(const unsigned char* data, size_t size);

/* copy_jbcplus_to_raw on bytes already read: exactly 524288 of them go to
 * the raw device at 0x2F80000, which is then synced. 0 or 1. */
GATESIGN_API int copy_jbcplus_data_to_raw(const unsigned char* data, size_t size);

/* Powers the host off, checking its state up to `tries` times. */
GATESIGN_API void check_host_and_turn_off(int tries);

/* Starts "force-reboot.service": 0, or 1 when the service manager refused. */
GATESIGN_API int request_ctlreset(void);
GATESIGN_API int start_force_reboot_unit(void);

#ifdef __cplusplus
}
#endif
