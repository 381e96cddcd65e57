// JSON documents: read from a file of the board, turned back into text.

#include "boardroot/boardroot.hpp"
#include "fileio/fileio.hpp"
#include "jsondoc/jsondoc.hpp"
#include "simtul.hpp"
#include "tulclient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Without the last flag json-c would write each '/' of a path as "\/".
constexpr int textFlags =
    JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE;

// The whole file; TUL_E_FILE with errno set when it cannot be read.
int readFile(const std::string& path, std::string& out)
{
    const bmc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return TUL_E_FILE;
    }
    struct stat st
    {};
    // Asked of the open descriptor, not the path, so the answer holds for the very file that is
    // read below.
    if (::fstat(fd.get(), &st) < 0) {
        return TUL_E_FILE;
    }
    // A directory can be opened for reading, so it gets this far; errno is set by hand because
    // fstat itself succeeded.
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return TUL_E_FILE;
    }
    out.clear();
    // The helper returns a negative error number, while callers of the library look for it in
    // errno.
    if (const int rc = bmc::readAll(fd.get(), out); rc < 0) {
        errno = -rc;
        return TUL_E_FILE;
    }
    return TUL_OK;
}

// One JSON document that is the whole text; TUL_E_JSON otherwise.
int parse(const std::string& text, json_object** doc)
{
    const int rc = bmc::parseJsonDocument(text, doc);
    if (rc == 0) {
        return TUL_OK;
    }
    errno = -rc;
    // Only -EBADMSG means the text is not a JSON document; failures other than that and lack of
    // memory count as a file error.
    return rc == -ENOMEM ? TUL_E_MEMORY : rc == -EBADMSG ? TUL_E_JSON : TUL_E_FILE;
}

// A copy of json-c's text that the caller owns.
int ownedText(json_object* doc, char** text)
{
    // json-c keeps this text inside the document and frees it along with it, so it must be
    // duplicated before the document is released.
    const char* s = json_object_to_json_string_ext(doc, textFlags);
    if (s == nullptr || (*text = ::strdup(s)) == nullptr) {
        errno = ENOMEM;
        return TUL_E_MEMORY;
    }
    return TUL_OK;
}

std::string timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Starts empty, so a time that cannot be converted gives an empty stamp and not stray bytes.
    char text[32] = "";
    if (::gmtime_r(&now, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    return text;
}

std::optional<int> injected(const char* call)
{
    return bmc::tulclient::injectedResult(bmc::tulclient::script(), call);
}

} // namespace

extern "C" int readJSONdoc(const char* path, json_object** doc)
{
    if (path == nullptr || doc == nullptr) {
        errno = EINVAL;
        return TUL_E_ARGS;
    }
    *doc = nullptr;
    // The callers may be C code, which no exception may reach; each kind is turned into a result
    // and an errno.
    try {
        // A scripted TUL_OK does not end the call: the caller still needs a real document, so the
        // file is read as usual.
        if (const auto result = injected("readJSONdoc"); result && *result != TUL_OK) {
            errno = EIO;
            return *result;
        }
        std::string text;
        if (int rc = readFile(bmc::rooted(path), text); rc != TUL_OK) {
            return rc;
        }
        return parse(text, doc);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return TUL_E_MEMORY;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libtulclient: readJSONdoc: %s\n", e.what());
        errno = EIO;
        return TUL_E_FILE;
    }
}

extern "C" int makeJSONstringFromDoc(json_object* doc, char** text)
{
    if (text == nullptr) {
        return TUL_E_ARGS;
    }
    *text = nullptr;
    try {
        if (const auto result = injected("makeJSONstringFromDoc"); result && *result != TUL_OK) {
            return *result;
        }
    } catch (const std::exception&) {
        return TUL_E_MEMORY;
    }
    // A null `doc` is how json-c represents JSON null, so it yields the text "null".
    return ownedText(doc, text);
}

extern "C" int makeJSONstringFromDocWithTimeStamp(json_object* doc, const char* rootKey,
                                                  char** text)
{
    if (text == nullptr) {
        return TUL_E_ARGS;
    }
    *text = nullptr;
    if (rootKey == nullptr) {
        return TUL_E_ARGS;
    }
    std::string stamp;
    try {
        if (const auto result = injected("makeJSONstringFromDocWithTimeStamp");
            result && *result != TUL_OK) {
            return *result;
        }
        // Made before the json-c objects below: if it throws, there is nothing to release yet.
        stamp = timeStamp();
    } catch (const std::exception&) {
        return TUL_E_MEMORY;
    }
    json_object* wrapper = json_object_new_object();
    json_object* when = json_object_new_string(stamp.c_str());
    // A successful add hands `when` over to the wrapper. On every way into this branch it is still
    // ours, so both are released; json_object_put accepts null.
    if (wrapper == nullptr || when == nullptr ||
        json_object_object_add(wrapper, "TimeStamp", when) != 0) {
        json_object_put(when);
        json_object_put(wrapper);
        return TUL_E_MEMORY;
    }
    // The wrapper holds a reference of its own, given back with it.
    json_object_get(doc);
    if (json_object_object_add(wrapper, rootKey, doc) != 0) {
        // The failed add did not take over the extra reference, so it is given back here; the
        // caller's own one remains.
        json_object_put(doc);
        json_object_put(wrapper);
        return TUL_E_MEMORY;
    }
    const int rc = ownedText(wrapper, text);
    // Only now, after the text has been copied out. This drops the wrapper's reference to `doc`,
    // which lives on with the caller.
    json_object_put(wrapper);
    return rc;
}
