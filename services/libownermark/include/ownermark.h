#pragma once

/*
 * libownermark: the baseboard's raw FRU image and its product asset tag, on
 * the FRU device service (xyz.openbmc_project.FruDevice).
 *
 * Every call is synchronous on the caller's thread, over that thread's
 * default system-bus connection. A failed D-Bus call is retried after one
 * second (scaled by $BMC_TIME_SCALE) while the process's retry budget of
 * its kind lasts: six retries for reads and six for asset tag updates in
 * the life of the process, never restored. Messages go to standard error,
 * the dump to standard output. Not for use from several threads at once.
 *
 * readRAWFru(len): reads the raw baseboard image and dumps its first `len`
 * bytes (at most as many as the image holds); -1 when `len` exceeds 65536
 * (nothing sent) or the image could not be read, else 0.
 *
 * updateAssetTag(tag): sets PRODUCT_ASSET_TAG of the baseboard's FRU object
 * to the tag padded with spaces to 63 characters; 0 when the service took
 * it, -1 otherwise. A null tag, one of more than 63 characters or holding a
 * control character, is refused at once; so is a baseboard image of fewer
 * than 152 bytes or whose board name (bytes 136 to 151, spaces read as
 * underscores, up to a zero byte) is not one element of an object path.
 */

#ifdef __cplusplus
#include <string>
#define OWNERMARK_API __attribute__((visibility("default")))

extern "C" {
#else
#define OWNERMARK_API __attribute__((visibility("default")))
#endif

OWNERMARK_API int readRAWFru(int len);
OWNERMARK_API int updateAssetTag(const char* tag);

#ifdef __cplusplus
}

/*
 * The C++ forms. readRAWFruData(len): reads the raw baseboard image into the
 * library's buffer, replacing what an earlier read left there; 0, or -1 when
 * `len` exceeds 65536 or the image was not read. dumpFruData(count): prints
 * the first `count` bytes of the buffer (at most those it holds) as a
 * hexadecimal and character dump; -1 when `count` exceeds 65536, else 0.
 * updateAssetTag(tag): as the C form.
 */
OWNERMARK_API int readRAWFruData(int len);
OWNERMARK_API int dumpFruData(int count);
OWNERMARK_API int updateAssetTag(std::string tag);
#endif
