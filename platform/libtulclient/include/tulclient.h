#pragma once

/*
 * libtulclient: the client side of the controller's file-save service, and
 * the JSON document helpers and logger of the service tools.
 *
 * Documents (json-c):
 *  - readJSONdoc: parses the file at `path` (under the path root) into a new
 *    document, which the caller releases with json_object_put. 0 on success;
 *    TUL_E_FILE when the file cannot be read (errno says why), TUL_E_JSON
 *    when it holds no JSON document (errno EBADMSG), TUL_E_ARGS for a null
 *    argument (errno EINVAL).
 *  - makeJSONstringFromDoc: the document as indented JSON text, newly
 *    allocated (the caller frees it with free()). 0, TUL_E_ARGS or
 *    TUL_E_MEMORY.
 *  - makeJSONstringFromDocWithTimeStamp: the same for an object that holds
 *    "TimeStamp" (UTC, "YYYY-MM-DDTHH:MM:SSZ") and the document under
 *    `rootKey`, in that order. The document itself is left as it was.
 *
 * Logger:
 *  - TUL_Logger: a syslog facility (8 user, 24 daemon) and priority (3
 *    error ... 7 debug), then a printf-style format and its arguments. A
 *    message whose priority is within the log level (6 unless the board
 *    sets another) goes to standard error and to the board's log; a message
 *    above it is dropped.
 *
 * File-save service (the records are byte records of fixed layout, zero
 * where a field is not used; 16- and 32-bit fields little-endian):
 *  - TUL_valid_ticket_check: 0 when `ticket` is 1 to 97 characters of
 *    A-Z, a-z, 0-9, '_' and '-', else 1.
 *  - TUL_TicketRequest: sends the ticket request record
 *    (TUL_TICKET_REQUEST_SIZE bytes) and fills the response record
 *    (TUL_TICKET_RESPONSE_SIZE bytes); `status` is the caller's status word,
 *    0 before its first request, which each request moves on. 0 on success,
 *    else the service's error code.
 *  - TUL_SaveRequest: submits the save request record
 *    (TUL_SAVE_REQUEST_SIZE bytes) under `ticket`; the three integers are
 *    reserved (0). TUL_IN_PROGRESS when the save was accepted and goes on,
 *    else the service's code.
 *
 * On the simulated board the service is scripted by
 * $BMC_SYSROOT/run/bmcsim/tul/service.json and records every request in
 * run/bmcsim/tul/calls.jsonl; the log is run/bmcsim/tul/log (see
 * platform/README.md, `bmcsim tul`).
 */

#include <json-c/json.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TULCLIENT_API __attribute__((visibility("default")))

#define TUL_OK 0
#define TUL_E_REQUEST 1
#define TUL_IN_PROGRESS 2
#define TUL_E_FILE 3
#define TUL_E_JSON 4
#define TUL_E_ARGS 5
#define TUL_E_MEMORY 6
#define TUL_E_TICKET 7

#define TUL_TICKET_REQUEST_SIZE 138
#define TUL_TICKET_RESPONSE_SIZE 482
#define TUL_SAVE_REQUEST_SIZE 366
/* The longest ticket, without its terminating NUL. */
#define TUL_TICKET_MAX 97

TULCLIENT_API int readJSONdoc(const char* path, json_object** doc);
TULCLIENT_API int makeJSONstringFromDoc(json_object* doc, char** text);
TULCLIENT_API int makeJSONstringFromDocWithTimeStamp(json_object* doc, const char* rootKey,
                                                     char** text);

TULCLIENT_API void TUL_Logger(int facility, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

TULCLIENT_API int TUL_valid_ticket_check(const char* ticket);
TULCLIENT_API int TUL_TicketRequest(const void* request, void* response, uint32_t* status);
TULCLIENT_API int TUL_SaveRequest(const char* ticket, int reserved1, int reserved2, int reserved3,
                                  const void* request);

#ifdef __cplusplus
}
#endif
