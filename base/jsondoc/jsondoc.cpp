/*
 * Feeds the text to a json-c tokener, a second time with just a terminating NUL if the parser
 * still wants input, then scans what follows a finished document before handing it out.
 */
#include "jsondoc/jsondoc.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <json-c/json.h>

namespace bmc {

namespace {

// A NUL is not a blank, so a document followed by one is refused.
bool onlyBlanks(std::string_view text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

} // namespace

int parseJsonDocument(std::string_view text, json_object** doc)
{
    // json-c takes the length as an int, so a longer text is turned away before the cast below.
    if (text.size() > static_cast<std::size_t>(INT_MAX) - 1) {
        return -EFBIG;
    }
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
        return -ENOMEM;
    }
    json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    enum json_tokener_error err = json_tokener_get_error(tok);
    bool whole = true;
    if (err == json_tokener_continue) {
        // A document that ends with the text (a bare number, null) is
        // complete once the end is seen.
        obj = json_tokener_parse_ex(tok, "", 1);
        err = json_tokener_get_error(tok);
    } else if (err == json_tokener_success) {
        whole = onlyBlanks(text, json_tokener_get_parse_end(tok));
    }
    json_tokener_free(tok);
    if (err != json_tokener_success || !whole) {
        // `[1] x` leaves a parsed array to release here; a null `obj` is accepted too.
        json_object_put(obj);
        return -EBADMSG;
    }
    *doc = obj;
    return 0;
}

} // namespace bmc
