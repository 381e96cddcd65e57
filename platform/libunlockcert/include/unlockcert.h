#pragma once

/*
 * libunlockcert: debug capabilities granted by certificates.
 *
 * A grant is an X.509 certificate (PEM) issued by the board's debug
 * capability signer, whose certificate, the trust anchor, is the board file
 * UNLOCKCERT_TRUST_ANCHOR (never built in). It names the board by its
 * serial number (subject attribute serialNumber) and its management-port
 * MAC address (extension UNLOCKCERT_OID_MAC_ADDRESS, a UTF8String
 * "xx:xx:xx:xx:xx:xx"), and lists the capabilities it grants (extension
 * UNLOCKCERT_OID_CAPABILITIES, a UTF8String of names separated by ",").
 * Its validity period is the window in which the grant holds.
 *
 * The procedure:
 *  1. unlockcert_unblock() records an unblock request for this board and a
 *     window of dates, and writes the request to UNLOCKCERT_REQUEST_FILE in
 *     the transfer directory UNLOCKCERT_TRANSFER_DIR, from where it goes to
 *     the signer.
 *  2. The certificate the signer returns is put in the transfer directory;
 *     unlockcert_cert_uploaded(NAME) checks it there (issued by the trust
 *     anchor, valid now, serial number and MAC address those of the last
 *     unblock request, at least one capability) and keeps it, mode 0600, in
 *     UNLOCKCERT_STORE_DIR; the uploaded file is removed.
 *  3. unlockcert_invoke(CAPABILITY) grants the capability when a kept
 *     certificate lists it and is valid now (issued by the trust anchor, in
 *     its validity period).
 *  4. unlockcert_revoke() deletes the kept certificates that grant
 *     "rootshellash", unlockcert_revoke_a2x_cert() those that grant
 *     "Arev2Xrev".
 *
 * Every call returns UNLOCKCERT_OK (0) or one of the codes below, and says
 * why on standard error. File names are plain names of 1 to 64 characters
 * of [A-Za-z0-9._-], not led by "." or "-". Paths go through the path root
 * ($BMC_SYSROOT). On the simulated board each call is also recorded in
 * $BMC_SYSROOT/run/bmcsim/unlockcert/calls.jsonl, and
 * run/bmcsim/unlockcert/results.json ({"<call>": code}, written by `bmcsim
 * debugcap result`) makes a call return that code without doing anything
 * (see platform/README.md).
 */

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UNLOCKCERT_API __attribute__((visibility("default")))

#define UNLOCKCERT_TRUST_ANCHOR "/etc/unlockcert/trust.pem"
#define UNLOCKCERT_STORE_DIR "/var/lib/unlockcert"
#define UNLOCKCERT_TRANSFER_DIR "/var/lib/debugcap"
#define UNLOCKCERT_REQUEST_FILE "unblock.req"

#define UNLOCKCERT_OID_ARC "2.25.203678158071680747138774684581100425181"
#define UNLOCKCERT_OID_MAC_ADDRESS UNLOCKCERT_OID_ARC ".1"
#define UNLOCKCERT_OID_CAPABILITIES UNLOCKCERT_OID_ARC ".2"

/* Sizes of the fields of the calls, terminating zero byte included. */
#define UNLOCKCERT_SERVICE_TAG_SIZE 32
#define UNLOCKCERT_MAC_SIZE 18
#define UNLOCKCERT_REQUEST_SIZE 128
#define UNLOCKCERT_CAPABILITY_SIZE 64
#define UNLOCKCERT_INVOKE_BUFFER_SIZE 188

enum
{
    UNLOCKCERT_OK = 0,
    UNLOCKCERT_ERR_ARGUMENT = 2,        /* a missing, over-long or malformed argument */
    UNLOCKCERT_ERR_NO_REQUEST = 3,      /* no unblock request has been made */
    UNLOCKCERT_ERR_NOT_FOUND = 4,       /* no such regular file in the transfer directory */
    UNLOCKCERT_ERR_FORMAT = 5,          /* not a certificate of a grant */
    UNLOCKCERT_ERR_NO_TRUST_ANCHOR = 6, /* the board has no usable trust anchor */
    UNLOCKCERT_ERR_SIGNATURE = 7,       /* not issued by the trust anchor */
    UNLOCKCERT_ERR_NOT_YET_VALID = 8,
    UNLOCKCERT_ERR_EXPIRED = 9,
    UNLOCKCERT_ERR_IDENTITY = 10,    /* another board's serial number or MAC address */
    UNLOCKCERT_ERR_NOT_GRANTED = 11, /* no kept valid certificate grants it */
    UNLOCKCERT_ERR_IO = 12,          /* a file could not be read or written */
};

/* The board an unblock request is for: the serial number and the MAC
 * address text, each zero-terminated within its field. */
typedef struct
{
    char serviceTag[UNLOCKCERT_SERVICE_TAG_SIZE];
    char macAddress[UNLOCKCERT_MAC_SIZE];
} unlockcert_identity;

/* Records an unblock request: `request` (the requester's text, up to 127
 * characters, sent to the signer as it is), the window from `start` to
 * `end` (broken-down UTC times), three values for the signer, and the
 * board. A service tag must be 1 to 31 characters, the MAC address six
 * hexadecimal bytes separated by ":"; else UNLOCKCERT_ERR_ARGUMENT. The
 * request replaces the previous one. */
UNLOCKCERT_API int unlockcert_unblock(const char* request, struct tm start, struct tm end,
                                      uint32_t value1, uint32_t value2, uint32_t value3,
                                      unlockcert_identity identity);

/* Checks the certificate file `name` of the transfer directory and keeps it
 * (see above). */
UNLOCKCERT_API int unlockcert_cert_uploaded(const char* name);

/* Grants `capability` (1 to 63 characters) from a kept valid certificate;
 * on a grant the SHA-256 fingerprint of that certificate, as hexadecimal
 * text, is written to `buffer` (UNLOCKCERT_INVOKE_BUFFER_SIZE bytes). */
UNLOCKCERT_API int unlockcert_invoke(const char* capability, uint8_t* buffer);

/* Delete the kept certificates that grant "rootshellash" and "Arev2Xrev";
 * UNLOCKCERT_ERR_NOT_GRANTED when there was none. */
UNLOCKCERT_API int unlockcert_revoke(void);
UNLOCKCERT_API int unlockcert_revoke_a2x_cert(void);

/* Non-zero for a certificate type this library knows: 0 (none), 1
 * (rootshellash), 2 (Arev2Xrev). */
UNLOCKCERT_API int is_valid_kqd_type(int type);

#ifdef __cplusplus
}
#endif
