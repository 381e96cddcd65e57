#pragma once

/*
 * libsidebus: the platform's IPMB link to the host's node manager.
 *
 *  - obmc_NMInit(handler): registers the function called for each request
 *    that arrives from the other side of the link; 0, or -1 for a null
 *    handler. Call it first.
 *  - obmc_NMStart(): starts the library's receiver thread, which calls the
 *    handler for each arriving request (on that thread, one at a time), and
 *    returns; 0, or -1 without a handler, when it runs already or cannot
 *    be started.
 *  - obmc_NMSendReqReceiveResp(netFn, lun, cmd, requestLength, requestData,
 *    responseNetFn, completionCode, responseLength, responseData): sends one
 *    request and waits for its response: its network function and LUN
 *    ((netFn + 1) << 2 | lun), completion code, length and data (the
 *    buffer must hold 256 bytes). 0 when a response arrived;
 *    SIDEBUS_STATUS_TIMEOUT when none came within the time-out (1 s),
 *    SIDEBUS_STATUS_BAD_REQUEST for a missing buffer. Safe from any thread.
 *  - obmc_NMSendResponse(request, data, length, sequence): answers an
 *    arrived request (from its handler) with completion code 0 and `length`
 *    bytes of `data` (none when 0); `*sequence` gets the request's sequence
 *    number. 0, or -1 for a null request or sequence, data missing, or a
 *    request already answered.
 *
 * On the simulated board the node manager is described by
 * $BMC_SYSROOT/run/bmcsim/nodemgr/state.json (`bmcsim nodemgr`; without it
 * there is none): while it is present Get Device ID (App 0x06, command 0x01)
 * is answered with completion code 0 and 15 bytes, any other request with
 * 0xC1 (invalid command) and no data; while it is absent every request
 * times out. While run/bmcsim/ipmb/hold exists requests wait for it to go.
 * Requests from the other side come from `bmcsim ipmb DIR request`; the
 * requests handed to the handler and the responses sent are recorded in
 * run/bmcsim/ipmb/calls.jsonl (see platform/README.md). Time-outs follow
 * $BMC_TIME_SCALE.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIDEBUS_API __attribute__((visibility("default")))

#define SIDEBUS_STATUS_OK 0
#define SIDEBUS_STATUS_TIMEOUT 1
#define SIDEBUS_STATUS_BAD_REQUEST 2

#define SIDEBUS_DATA_MAX 256

/* A request from the other side, valid while the handler runs. */
typedef struct NMRequest
{
    uint32_t sequence;
    uint8_t netFn;
    uint8_t lun;
    uint8_t cmd;
    uint8_t length;
    uint8_t data[SIDEBUS_DATA_MAX];
    uint8_t answered; /* the library's own */
} NMRequest;

typedef int (*NMRequestHandler)(NMRequest* request);

SIDEBUS_API int obmc_NMInit(NMRequestHandler handler);
SIDEBUS_API int obmc_NMStart(void);
SIDEBUS_API int obmc_NMSendReqReceiveResp(uint8_t netFn, uint8_t lun, uint8_t cmd,
                                          uint8_t requestLength, const uint8_t* requestData,
                                          uint8_t* responseNetFn, uint8_t* completionCode,
                                          uint8_t* responseLength, uint8_t* responseData);
SIDEBUS_API int obmc_NMSendResponse(NMRequest* request, const uint8_t* data, uint8_t length,
                                    int* sequence);

#ifdef __cplusplus
}
#endif
