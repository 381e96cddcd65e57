#pragma once

// A JSON document read from text with json-c: the whole text is one
// document, blanks after it allowed, nothing else.

#include <string_view>

struct json_object;

namespace bmc {

// 0 with `*doc` set to the document (the caller puts it), or -errno with
// `*doc` untouched: -EFBIG for a text too long for json-c to take in one
// piece, -ENOMEM, -EBADMSG for a text that is not one JSON document.
int parseJsonDocument(std::string_view text, json_object** doc);

} // namespace bmc
