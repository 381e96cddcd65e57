/*
 * Turns unblock requests and signed certificates into capability grants, with files as the state
 * that passes between calls: request.json and the fingerprint-named .pem files share the store
 * directory. The calls that work on them first ask forcedResult(), then check their arguments, do
 * the work and leave through finish(), which records the outcome. A certificate is verified
 * against the trust anchor on upload and again on each invoke, so one that has expired since stops
 * granting; revoking reads the grants without verifying. Exceptions stop at the exported functions
 * and become UNLOCKCERT_ERR_IO, reported but not recorded.
 */
#include "unlockcert.h"

#include "boardroot/boardroot.hpp"
#include "dynlib/dynlib.hpp"
#include "fileio/fileio.hpp"
#include "simstate/simstate.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::json;

// Both names are compared exactly with the names in a certificate, so their upper and lower case
// matters.
constexpr const char* rootShell = "rootshellash";
constexpr const char* arevToXrev = "Arev2Xrev";
constexpr std::size_t maxName = 64;
// Limits the anchor file and the request record as well. It also keeps the sizes handed to
// libcrypto well within an int.
constexpr std::size_t maxCertificate = 64 * 1024;
// Lies in the store beside the certificates; without the ending ".pem", keptFiles() passes over
// it.
constexpr const char* requestRecord = "request.json";

// The libcrypto calls of the certificate checks. libcrypto is opened when
// a certificate is first read, not with this library: a loaded libcrypto
// keeps about 1.5 MB resident in every process that maps it, and the
// service that links this library reads certificates only when asked to.
#define UNLOCKCERT_CRYPTO_CALLS(CALL)                                                              \
    CALL(ASN1_STRING_get0_data)                                                                    \
    CALL(ASN1_STRING_length)                                                                       \
    CALL(X509_get_ext_by_OBJ)                                                                      \
    CALL(X509_NAME_get_index_by_NID)                                                               \
    CALL(PEM_read_bio_X509)                                                                        \
    CALL(BIO_new_mem_buf)                                                                          \
    CALL(d2i_ASN1_UTF8STRING)                                                                      \
    CALL(X509_verify_cert_error_string)                                                            \
    CALL(X509_verify_cert)                                                                         \
    CALL(X509_get_subject_name)                                                                    \
    CALL(X509_get_ext)                                                                             \
    CALL(X509_free)                                                                                \
    CALL(X509_digest)                                                                              \
    CALL(X509_STORE_set_flags)                                                                     \
    CALL(X509_STORE_new)                                                                           \
    CALL(X509_STORE_free)                                                                          \
    CALL(X509_STORE_add_cert)                                                                      \
    CALL(X509_STORE_CTX_new)                                                                       \
    CALL(X509_STORE_CTX_init)                                                                      \
    CALL(X509_STORE_CTX_get_error)                                                                 \
    CALL(X509_STORE_CTX_free)                                                                      \
    CALL(X509_NAME_get_entry)                                                                      \
    CALL(X509_NAME_ENTRY_get_data)                                                                 \
    CALL(X509_EXTENSION_get_data)                                                                  \
    CALL(PEM_write_bio_X509)                                                                       \
    CALL(OBJ_txt2obj)                                                                              \
    CALL(EVP_sha256)                                                                               \
    CALL(BIO_s_mem)                                                                                \
    CALL(BIO_new)                                                                                  \
    CALL(BIO_ctrl)                                                                                 \
    CALL(BIO_free)                                                                                 \
    CALL(ASN1_UTF8STRING_free)                                                                     \
    CALL(ASN1_OBJECT_free)

// The list above is expanded twice, here for the members and in ssl() to bind them, so a new
// libcrypto call is added in the list alone.
struct Crypto
{
    UNLOCKCERT_CRYPTO_CALLS(BMC_DYNLIB_MEMBER)
};

// libcrypto's calls; throws when libcrypto cannot be opened (each export
// reports it and fails with UNLOCKCERT_ERR_IO).
const Crypto& ssl()
{
    // Initialised once, at the first use, even with several threads. A failed load is kept as
    // well: later calls throw the same error and do not try again.
    static const auto loaded = bmc::dynlib::load<Crypto>(
        UNLOCKCERT_LIBCRYPTO, [](bmc::dynlib::Library& library, Crypto& calls) {
            UNLOCKCERT_CRYPTO_CALLS(BMC_DYNLIB_BIND)
        });
    if (loaded.get() == nullptr) {
        throw std::runtime_error(loaded.error);
    }
    return loaded.calls;
}

// The deleters reach libcrypto through ssl(), which can throw. That does not happen here:
// unique_ptr skips a null pointer, and a non-null one came from a libcrypto that is already
// loaded.
struct X509Free
{
    void operator()(X509* x) const { ssl().X509_free(x); }
};
struct StoreFree
{
    void operator()(X509_STORE* s) const { ssl().X509_STORE_free(s); }
};
struct StoreCtxFree
{
    void operator()(X509_STORE_CTX* c) const { ssl().X509_STORE_CTX_free(c); }
};
struct BioFree
{
    void operator()(BIO* b) const { ssl().BIO_free(b); }
};
struct ObjectFree
{
    void operator()(ASN1_OBJECT* o) const { ssl().ASN1_OBJECT_free(o); }
};
struct Utf8Free
{
    void operator()(ASN1_UTF8STRING* s) const { ssl().ASN1_UTF8STRING_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// One line on standard error for each report; text beyond 511 characters is cut. The attribute
// lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void report(const char* call, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "libunlockcert: %s: %s\n", call, text);
}

// A failure to write is reported and goes no further, so the result of a call does not depend on
// whether it could be recorded.
void record(Json line)
{
    const std::string text = line.dump() + "\n";
    if (int rc = bmc::simstate::appendLine(bmc::simstate::path("unlockcert/calls.jsonl"), text);
        rc < 0) {
        report(line.value("call", "?").c_str(), "cannot record the call: %s", std::strerror(-rc));
    }
}

// The result the simulated board sets for `call` instead of its own.
std::optional<int> forcedResult(const char* call)
{
    // Read at each call, so a change takes effect at the next one. A missing file is the normal
    // case and is not reported.
    const auto text = bmc::readTextFile(bmc::simstate::path("unlockcert/results.json"));
    if (!text) {
        return std::nullopt;
    }
    const auto results = Json::parse(*text, nullptr, false);
    if (results.is_discarded() || !results.is_object()) {
        report(call, "run/bmcsim/unlockcert/results.json is not a JSON object; ignored");
        return std::nullopt;
    }
    const auto it = results.find(call);
    if (it == results.end()) {
        return std::nullopt;
    }
    // A number such as 7.0 is refused too, since it is stored as floating point.
    if (!it->is_number_integer()) {
        report(call, "the forced result is not a whole number; ignored");
        return std::nullopt;
    }
    return it->get<int>();
}

// Returns the result it was given, so a caller can record and return in one statement. The line is
// taken by value: the two keys are added to a copy, or replace the caller's if it had them.
int finish(const char* call, Json line, int result)
{
    line["call"] = call;
    line["result"] = result;
    record(std::move(line));
    return result;
}

// Names that pass can be joined to a directory without leaving it: "/" is not in the set, and the
// ban on a leading "." rules out ".." as well as hidden files. "a.pem" passes, while ".a.pem" and
// "a/b" do not.
bool plainName(std::string_view name)
{
    if (name.empty() || name.size() > maxName || name[0] == '.' || name[0] == '-') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast is needed because isalnum() is undefined for negative values, which a char
        // above 127 may have.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

// The text of a zero-terminated field of `size` bytes, or nothing when it
// is not terminated within the field.
std::optional<std::string> fieldText(const char* field, std::size_t size)
{
    // Reads no further than the field, whatever follows it. In a field of 128 bytes a text of 127
    // characters passes; with 128 there is no room for the zero byte and it is refused.
    const std::size_t length = ::strnlen(field, size);
    if (length == size) {
        return std::nullopt;
    }
    return std::string(field, length);
}

// Seventeen characters are six pairs of digits and five separators, which fall on positions 2, 5,
// 8, 11 and 14, those with remainder 2 when divided by 3. Digits may be of either case.
bool validMac(std::string_view mac)
{
    if (mac.size() != 17) {
        return false;
    }
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) {
            return false;
        }
    }
    return true;
}

// Ignores case, so "AA:..." in a certificate matches "aa:..." in the request. The lengths are
// compared first because std::equal() reads as many characters from b as a has.
bool sameMac(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A broken-down UTC time as "YYYY-MM-DDTHH:MM:SSZ", or nothing when its
// fields are not those of a real time (the 31st of February, a 25th hour).
std::optional<std::string> isoTime(const std::tm& when)
{
    // timegm() normalises the structure it is given, hence the copy. Converting the result back
    // shows whether anything moved: the 31st of February 2023 returns as the 3rd of March, so the
    // fields differ and the time is refused. The same happens to second 60. Years are counted from
    // 1900, so the range 0 to 8099 means 1900 to 9999 and keeps the year at four digits.
    std::tm copy = when;
    const time_t t = ::timegm(&copy);
    std::tm back{};
    if (t == static_cast<time_t>(-1) || ::gmtime_r(&t, &back) == nullptr ||
        back.tm_year != when.tm_year || back.tm_mon != when.tm_mon ||
        back.tm_mday != when.tm_mday || back.tm_hour != when.tm_hour ||
        back.tm_min != when.tm_min || back.tm_sec != when.tm_sec || when.tm_year < 0 ||
        when.tm_year > 8099) {
        return std::nullopt;
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &back);
    return std::string(text);
}

// Writes `data` as the whole content of `path` with `mode`: a temporary file
// in the same directory, synced, renamed over the old one. 0 or -errno.
int writeWhole(const std::string& path, const std::string& data, mode_t mode)
{
    // mkostemp() writes the name it chose over the X's, so tmp names the real file from here on.
    // It lies beside the target because rename() cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // Holds the first failure; the steps after it are skipped, except for the close and the
    // removal of the temporary file.
    int error = 0;
    // Sets the mode exactly, independent of the process's umask, before any data is in the file.
    if (::fchmod(fd, mode) != 0) {
        error = -errno;
    }
    if (error == 0) {
        error = bmc::writeAll(fd, data);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    if (error == 0 && ::fsync(fd) != 0) {
        error = -errno;
    }
    // The descriptor is closed on every path, but its error counts only when nothing failed
    // earlier.
    if (::close(fd) != 0 && error == 0) {
        error = -errno;
    }
    // The rename replaces the old file in one step, so a reader sees either the old content or the
    // new.
    if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = -errno;
    }
    if (error != 0) {
        ::unlink(tmp.c_str());
    }
    return error;
}

// A private directory of the library's, made when missing.
int ensureDirectory(const std::string& dir)
{
    // A directory that already exists is left as it is, mode included.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    // A parent is missing. For /var/lib/unlockcert the parents up to /var/lib are made first; the
    // last directory is made here so that it gets mode 0700.
    if (errno == ENOENT) {
        if (int rc = bmc::simstate::makeDirs(dir.substr(0, dir.rfind('/'))); rc < 0) {
            return rc;
        }
        if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
            return 0;
        }
    }
    // From whichever mkdir() failed last.
    return -errno;
}

// The whole of a regular file, read without following a link at `path`.
// -ENOENT for a missing file or one that is not regular, -EFBIG past `limit`.
int readRegular(const std::string& path, std::size_t limit, std::string& out)
{
    out.clear();
    struct stat st
    {};
    const bmc::Fd fd(bmc::openRegular(path, &st));
    // On failure the descriptor object holds the negative error code in place of a descriptor.
    if (!fd.valid()) {
        // What is not a regular file is no certificate there.
        const int rc = fd.get();
        // A symbolic link or a directory counts as no file at all; other errors, such as a lack of
        // permission, are passed on.
        return rc == -ELOOP || rc == -EISDIR || rc == -EINVAL ? -ENOENT : rc;
    }
    // Refuses a large file before reading it. The limit goes to readAll() as well, because the
    // size was taken earlier and the file may have grown.
    if (static_cast<std::size_t>(st.st_size) > limit) {
        return -EFBIG;
    }
    return bmc::readAll(fd.get(), out, limit);
}

// Takes the first certificate in the text and ignores what follows it; null when there is none.
// The BIO reads from pem in place, so pem must stay unchanged until the BIO is gone.
X509Ptr parseCertificate(const std::string& pem)
{
    std::unique_ptr<BIO, BioFree> bio(
        ssl().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return X509Ptr(ssl().PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The trust anchor's certificates in a store that trusts each of them.
int loadTrustAnchor(const char* call, StorePtr& store)
{
    std::string pem;
    const std::string path = bmc::rooted(UNLOCKCERT_TRUST_ANCHOR);
    if (int rc = readRegular(path, maxCertificate, pem); rc < 0) {
        report(call, "no trust anchor %s: %s", path.c_str(), std::strerror(-rc));
        return UNLOCKCERT_ERR_NO_TRUST_ANCHOR;
    }
    // The store is filled afresh from the file at each call, so a replaced anchor takes effect
    // without a restart.
    store.reset(ssl().X509_STORE_new());
    std::unique_ptr<BIO, BioFree> bio(
        ssl().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!store || !bio) {
        return UNLOCKCERT_ERR_IO;
    }
    int count = 0;
    // The file may hold several certificates; reading stops at the end or at the first block that
    // does not parse. The store takes its own reference to each one, so cert can be released after
    // each turn.
    while (X509Ptr cert{ssl().PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (ssl().X509_STORE_add_cert(store.get(), cert.get()) == 1) {
            ++count;
        }
    }
    if (count == 0) {
        report(call, "the trust anchor %s holds no certificate", path.c_str());
        return UNLOCKCERT_ERR_NO_TRUST_ANCHOR;
    }
    // Any certificate of the anchor file is trusted by itself.
    ssl().X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return UNLOCKCERT_OK;
}

int verifyCertificate(const char* call, X509_STORE* store, X509* cert)
{
    // The context borrows the store and the certificate, so both must outlive it. The null
    // argument means no intermediate certificates are offered: the issuer has to be in the anchor
    // file.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(ssl().X509_STORE_CTX_new());
    if (!ctx || ssl().X509_STORE_CTX_init(ctx.get(), store, cert, nullptr) != 1) {
        return UNLOCKCERT_ERR_IO;
    }
    // Only 1 means verified; 0 and negative values are both refusals.
    if (ssl().X509_verify_cert(ctx.get()) == 1) {
        return UNLOCKCERT_OK;
    }
    const int error = ssl().X509_STORE_CTX_get_error(ctx.get());
    report(call, "certificate refused: %s", ssl().X509_verify_cert_error_string(error));
    // The two date errors have codes of their own so that a caller can tell a good certificate at
    // the wrong time. Other failures, an unknown issuer among them, become
    // UNLOCKCERT_ERR_SIGNATURE.
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return UNLOCKCERT_ERR_NOT_YET_VALID;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return UNLOCKCERT_ERR_EXPIRED;
        default:
            return UNLOCKCERT_ERR_SIGNATURE;
    }
}

// What a certificate grants, and to which board.
struct Grant
{
    // From readGrant() neither this nor the capability list is ever empty, and mac has passed
    // validMac(); code that receives a Grant relies on that.
    std::string serial;
    std::string mac;
    std::vector<std::string> capabilities;
};

// Gives the text of an extension that occurs exactly once and holds one UTF8String and nothing
// more. Any other case gives nothing, which readGrant() treats as no grant.
std::optional<std::string> utf8Extension(X509* cert, const char* oid)
{
    // The 1 accepts dotted numbers only, not the names of objects.
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(ssl().OBJ_txt2obj(oid, 1));
    if (!object) {
        return std::nullopt;
    }
    // The search starts after the position given, so -1 starts at the first extension. Repeating
    // it from the hit finds a second one; with two, it would be unclear which counts.
    const int at = ssl().X509_get_ext_by_OBJ(cert, object.get(), -1);
    if (at < 0 || ssl().X509_get_ext_by_OBJ(cert, object.get(), at) >= 0) {
        return std::nullopt; // missing, or named twice
    }
    // This points into the certificate and is not to be freed; the decoded string below is a new
    // object and has an owner.
    ASN1_OCTET_STRING* data = ssl().X509_EXTENSION_get_data(ssl().X509_get_ext(cert, at));
    const unsigned char* p = ssl().ASN1_STRING_get0_data(data);
    const long length = ssl().ASN1_STRING_length(data);
    // Decoding moves p past the bytes it used. For 0c 01 61, the string "a", p ends 3 bytes on, at
    // the end of the data; with a fourth byte it would stop short and the extension is refused.
    std::unique_ptr<ASN1_UTF8STRING, Utf8Free> text(ssl().d2i_ASN1_UTF8STRING(nullptr, &p, length));
    if (!text || p != ssl().ASN1_STRING_get0_data(data) + length) {
        return std::nullopt;
    }
    // Copied by length and not up to a zero byte, so a zero byte within the text stays in it and
    // makes later comparisons fail.
    return std::string(reinterpret_cast<const char*>(ssl().ASN1_STRING_get0_data(text.get())),
                       static_cast<std::size_t>(ssl().ASN1_STRING_length(text.get())));
}

// Takes the fields from the certificate without asking who signed it, so the caller has to verify
// it separately.
std::optional<Grant> readGrant(X509* cert)
{
    Grant grant;
    X509_NAME* subject = ssl().X509_get_subject_name(cert);
    // Like the extensions, the serial number must occur exactly once in the subject, so that the
    // certificate names one board.
    const int at = ssl().X509_NAME_get_index_by_NID(subject, NID_serialNumber, -1);
    if (at < 0 || ssl().X509_NAME_get_index_by_NID(subject, NID_serialNumber, at) >= 0) {
        return std::nullopt;
    }
    ASN1_STRING* serial = ssl().X509_NAME_ENTRY_get_data(ssl().X509_NAME_get_entry(subject, at));
    grant.serial.assign(reinterpret_cast<const char*>(ssl().ASN1_STRING_get0_data(serial)),
                        static_cast<std::size_t>(ssl().ASN1_STRING_length(serial)));
    auto mac = utf8Extension(cert, UNLOCKCERT_OID_MAC_ADDRESS);
    auto capabilities = utf8Extension(cert, UNLOCKCERT_OID_CAPABILITIES);
    if (!mac || !validMac(*mac) || !capabilities) {
        return std::nullopt;
    }
    grant.mac = *mac;
    // Splits at commas and drops empty pieces: "a,,b," gives "a" and "b". Spaces are kept, so "a,
    // b" gives "a" and " b", and the second does not match a request for "b".
    std::string_view rest = *capabilities;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto name = rest.substr(0, comma);
        if (!name.empty()) {
            grant.capabilities.emplace_back(name);
        }
        // Without a comma the piece was the last one, and an empty rest ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // A list of nothing but commas grants nothing and is no grant.
    if (grant.serial.empty() || grant.capabilities.empty()) {
        return std::nullopt;
    }
    return grant;
}

// Compares whole names, case included: a certificate for "rootshellash" does not grant
// "rootshell".
bool grants(const Grant& grant, std::string_view capability)
{
    return std::find(grant.capabilities.begin(), grant.capabilities.end(), capability) !=
           grant.capabilities.end();
}

// SHA-256 over the encoded certificate, 32 bytes and so 64 digits; empty when the digest fails.
// The same certificate gives the same text however its PEM file was laid out, which makes it
// usable as a file name.
std::string fingerprint(X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ssl().X509_digest(cert, ssl().EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// The kept certificates' file names, sorted; -errno when the store cannot
// be read (a missing store holds none).
int keptFiles(std::vector<std::string>& names)
{
    names.clear();
    DIR* dir = ::opendir(bmc::rooted(UNLOCKCERT_STORE_DIR).c_str());
    if (dir == nullptr) {
        return errno == ENOENT ? 0 : -errno;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // A view of the directory entry, valid until the next readdir(); emplace_back() makes the
        // copy that stays.
        const std::string_view name = entry->d_name;
        // Leaves out request.json and also temporary files of writeWhole(), whose names end in six
        // random characters after a dot.
        if (plainName(name) && name.ends_with(".pem")) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    // readdir() gives no fixed order. Sorting makes unlockcert_invoke() pick the same certificate
    // each time when several grant a capability.
    std::sort(names.begin(), names.end());
    return 0;
}

// Keeps the parsed certificate beside its grant, so that invoke can verify it without reading the
// file again. It owns the certificate and can be moved but not copied.
struct Kept
{
    std::string name;
    X509Ptr cert;
    Grant grant;
};

// Reads the store into memory. error is negative only when the directory cannot be listed; a
// single bad file is reported and skipped, so it does not block the others. Signature and dates
// are not checked here: invoke does that, and revoking works without it, so expired certificates
// are deleted too.
std::vector<Kept> keptCertificates(const char* call, int& error)
{
    std::vector<Kept> kept;
    std::vector<std::string> names;
    error = keptFiles(names);
    if (error < 0) {
        report(call, "cannot read %s: %s", bmc::rooted(UNLOCKCERT_STORE_DIR).c_str(),
               std::strerror(-error));
        return kept;
    }
    for (const auto& name : names) {
        std::string pem;
        const std::string path = bmc::rooted(std::string(UNLOCKCERT_STORE_DIR) + "/" + name);
        X509Ptr cert;
        if (readRegular(path, maxCertificate, pem) == 0) {
            cert = parseCertificate(pem);
        }
        // An unreadable file and one that does not parse both leave cert null and end in the same
        // report.
        auto grant = cert ? readGrant(cert.get()) : std::nullopt;
        if (!grant) {
            report(call, "kept file %s is not a certificate of a grant; skipped", name.c_str());
            continue;
        }
        kept.push_back({name, std::move(cert), std::move(*grant)});
    }
    return kept;
}

// Returns JSON null for a missing, unreadable or incomplete record. A caller that gets an object
// can take serviceTag and macAddress as strings without a further check.
Json readRequest()
{
    std::string text;
    const std::string path = bmc::rooted(std::string(UNLOCKCERT_STORE_DIR) + "/" + requestRecord);
    if (readRegular(path, maxCertificate, text) != 0) {
        return nullptr;
    }
    auto request = Json::parse(text, nullptr, false);
    // The order counts: contains() must come before the subscript, which on a non-const object
    // would add a missing key.
    if (request.is_discarded() || !request.is_object() || !request.contains("serviceTag") ||
        !request["serviceTag"].is_string() || !request.contains("macAddress") ||
        !request["macAddress"].is_string()) {
        return nullptr;
    }
    return request;
}

// Shared by the two revoking calls. The call's name serves as the key in results.json and in the
// record, so each can be forced on its own.
int revokeGranting(const char* call, const char* capability)
{
    if (auto forced = forcedResult(call)) {
        return finish(call, {{"forced", true}}, *forced);
    }
    int error = 0;
    auto kept = keptCertificates(call, error);
    if (error < 0) {
        return finish(call, Json::object(), UNLOCKCERT_ERR_IO);
    }
    Json removed = Json::array();
    int result = UNLOCKCERT_OK;
    // A file that cannot be deleted does not stop the loop. The rest are still removed, and the
    // record lists those that went even when the result is UNLOCKCERT_ERR_IO.
    for (const auto& k : kept) {
        if (!grants(k.grant, capability)) {
            continue;
        }
        const std::string path = bmc::rooted(std::string(UNLOCKCERT_STORE_DIR) + "/" + k.name);
        if (::unlink(path.c_str()) != 0) {
            report(call, "cannot delete %s: %s", path.c_str(), std::strerror(errno));
            result = UNLOCKCERT_ERR_IO;
            continue;
        }
        removed.push_back(k.name);
    }
    // Said only when nothing failed: a matching file that could not be deleted keeps its I/O error
    // and is not taken for a missing one.
    if (result == UNLOCKCERT_OK && removed.empty()) {
        report(call, "no kept certificate grants %s", capability);
        result = UNLOCKCERT_ERR_NOT_GRANTED;
    }
    return finish(call, {{"capability", capability}, {"removed", removed}}, result);
}

} // namespace

extern "C" int unlockcert_unblock(const char* request, struct tm start, struct tm end,
                                  uint32_t value1, uint32_t value2, uint32_t value3,
                                  unlockcert_identity identity)
{
    constexpr const char* call = "unlockcert_unblock";
    // The exported functions are called from C, which cannot handle an exception, so none may
    // leave.
    try {
        if (auto forced = forcedResult(call)) {
            return finish(call, {{"forced", true}}, *forced);
        }
        // A null pointer is refused, but an empty text is allowed; the service tag, in contrast,
        // must not be empty.
        const auto text = request ? fieldText(request, UNLOCKCERT_REQUEST_SIZE) : std::nullopt;
        const auto serial = fieldText(identity.serviceTag, sizeof identity.serviceTag);
        const auto mac = fieldText(identity.macAddress, sizeof identity.macAddress);
        const auto from = isoTime(start);
        const auto to = isoTime(end);
        if (!text || !serial || serial->empty() || !mac || !validMac(*mac) || !from || !to) {
            report(call, "refused: the request text, the service tag, the MAC address or a date "
                         "is missing or malformed");
            return finish(call, Json::object(), UNLOCKCERT_ERR_ARGUMENT);
        }
        Json out = {{"request", *text},
                    {"start", *from},
                    {"end", *to},
                    {"values", {value1, value2, value3}},
                    {"serviceTag", *serial},
                    {"macAddress", *mac}};
        // One text for both files, so that the signer and this board work from the same request.
        // dump() throws on text that is not UTF-8, which ends in the catch block before either
        // file is written.
        const std::string body = out.dump(1) + "\n";
        const std::string store = bmc::rooted(UNLOCKCERT_STORE_DIR);
        const std::string transfer = bmc::rooted(UNLOCKCERT_TRANSFER_DIR);
        // The store's copy comes first because uploads are compared with it: the signer's copy
        // goes out only once this one is written. If a later step fails, the new store copy stays
        // and has already replaced the previous request.
        int rc = ensureDirectory(store);
        if (rc == 0) {
            rc = writeWhole(store + "/" + requestRecord, body, 0600);
        }
        if (rc == 0) {
            rc = ensureDirectory(transfer);
        }
        if (rc == 0) {
            rc = writeWhole(transfer + "/" + UNLOCKCERT_REQUEST_FILE, body, 0600);
        }
        if (rc < 0) {
            report(call, "cannot write the request: %s", std::strerror(-rc));
            return finish(call, out, UNLOCKCERT_ERR_IO);
        }
        return finish(call, out, UNLOCKCERT_OK);
    } catch (const std::exception& e) {
        report(call, "%s", e.what());
        return UNLOCKCERT_ERR_IO;
    }
}

extern "C" int unlockcert_cert_uploaded(const char* name)
{
    constexpr const char* call = "unlockcert_cert_uploaded";
    try {
        if (auto forced = forcedResult(call)) {
            return finish(call, {{"forced", true}}, *forced);
        }
        // The null test comes first because plainName() takes a string_view, which cannot be made
        // from a null pointer.
        if (name == nullptr || !plainName(name)) {
            report(call, "refused: not a plain file name");
            return finish(call, {{"name", name ? name : ""}}, UNLOCKCERT_ERR_ARGUMENT);
        }
        Json line = {{"name", name}};
        // Looked up before the file, so without a request the answer is UNLOCKCERT_ERR_NO_REQUEST
        // even when the file is missing too.
        const Json request = readRequest();
        if (request.is_null()) {
            report(call, "no unblock request has been made");
            return finish(call, line, UNLOCKCERT_ERR_NO_REQUEST);
        }
        std::string pem;
        const std::string path = bmc::rooted(std::string(UNLOCKCERT_TRANSFER_DIR) + "/" + name);
        if (int rc = readRegular(path, maxCertificate, pem); rc < 0) {
            report(call, "%s: %s", path.c_str(),
                   rc == -EFBIG ? "too large for a certificate" : std::strerror(-rc));
            // A file that is too large exists but cannot be a certificate, hence the format error;
            // other read failures count as not found.
            return finish(call, line,
                          rc == -EFBIG ? UNLOCKCERT_ERR_FORMAT : UNLOCKCERT_ERR_NOT_FOUND);
        }
        X509Ptr cert = parseCertificate(pem);
        if (!cert) {
            report(call, "%s is not a PEM certificate", name);
            return finish(call, line, UNLOCKCERT_ERR_FORMAT);
        }
        // The signature is checked before the content is read: what the certificate says about
        // board and capabilities counts only once its issuer is known.
        StorePtr anchor;
        if (int rc = loadTrustAnchor(call, anchor); rc != UNLOCKCERT_OK) {
            return finish(call, line, rc);
        }
        if (int rc = verifyCertificate(call, anchor.get(), cert.get()); rc != UNLOCKCERT_OK) {
            return finish(call, line, rc);
        }
        const auto grant = readGrant(cert.get());
        if (!grant) {
            report(call, "%s names no board serial number, MAC address or capability", name);
            return finish(call, line, UNLOCKCERT_ERR_FORMAT);
        }
        // Added before the identity check, so the record of a certificate for another board also
        // shows what it would have granted.
        line["capabilities"] = grant->capabilities;
        // The serial number must match byte for byte, the MAC address without regard to case. Both
        // are compared with the last request, not with the hardware.
        if (grant->serial != request["serviceTag"].get<std::string>() ||
            !sameMac(grant->mac, request["macAddress"].get<std::string>())) {
            report(call, "%s is for another board (%s, %s)", name, grant->serial.c_str(),
                   grant->mac.c_str());
            return finish(call, line, UNLOCKCERT_ERR_IDENTITY);
        }
        // Kept in a canonical form, under its fingerprint.
        std::unique_ptr<BIO, BioFree> out(ssl().BIO_new(ssl().BIO_s_mem()));
        // Will point into the memory of out and is not to be freed; the text is copied into a
        // string below while out still exists.
        char* data = nullptr;
        long length = 0;
        // The order matters: the length is asked for only after the certificate was written. A
        // length of zero or less means there is no text to keep.
        if (!out || ssl().PEM_write_bio_X509(out.get(), cert.get()) != 1 ||
            (length = ssl().BIO_ctrl(out.get(), BIO_CTRL_INFO, 0,
                                     reinterpret_cast<char*>(&data))) <= 0) {
            return finish(call, line, UNLOCKCERT_ERR_IO);
        }
        const std::string store = bmc::rooted(UNLOCKCERT_STORE_DIR);
        // Sixteen digits are the first 8 bytes of the digest; with ".pem" the name has 20
        // characters and passes the filter in keptFiles(). Uploading the same certificate again
        // gives the same name and replaces the file.
        const std::string kept = fingerprint(cert.get()).substr(0, 16) + ".pem";
        int rc = ensureDirectory(store);
        if (rc == 0) {
            rc = writeWhole(store + "/" + kept, std::string(data, static_cast<std::size_t>(length)),
                            0600);
        }
        if (rc < 0) {
            report(call, "cannot keep the certificate: %s", std::strerror(-rc));
            return finish(call, line, UNLOCKCERT_ERR_IO);
        }
        // Done last, so an upload that failed earlier leaves its file for another try. A failure
        // here is only reported, because the certificate is already kept.
        if (::unlink(path.c_str()) != 0) {
            report(call, "kept, but cannot remove %s: %s", path.c_str(), std::strerror(errno));
        }
        line["kept"] = kept;
        return finish(call, line, UNLOCKCERT_OK);
    } catch (const std::exception& e) {
        report(call, "%s", e.what());
        return UNLOCKCERT_ERR_IO;
    }
}

extern "C" int unlockcert_invoke(const char* capability, uint8_t* buffer)
{
    constexpr const char* call = "unlockcert_invoke";
    try {
        // A forced result leaves the buffer untouched, even when it is UNLOCKCERT_OK.
        if (auto forced = forcedResult(call)) {
            return finish(call, {{"capability", capability ? capability : ""}, {"forced", true}},
                          *forced);
        }
        // At most 64 bytes are read, so a name of 63 characters passes and one of 64 is refused.
        const auto name =
            capability ? fieldText(capability, UNLOCKCERT_CAPABILITY_SIZE) : std::nullopt;
        if (!name || name->empty() || buffer == nullptr) {
            report(call, "refused: no capability name, an over-long one, or no buffer");
            return finish(call, Json::object(), UNLOCKCERT_ERR_ARGUMENT);
        }
        Json line = {{"capability", *name}};
        StorePtr anchor;
        // Comes before the store is read: without an anchor the answer is
        // UNLOCKCERT_ERR_NO_TRUST_ANCHOR even if no certificate is kept.
        if (int rc = loadTrustAnchor(call, anchor); rc != UNLOCKCERT_OK) {
            return finish(call, line, rc);
        }
        int error = 0;
        auto kept = keptCertificates(call, error);
        if (error < 0) {
            return finish(call, line, UNLOCKCERT_ERR_IO);
        }
        // The name is tested first, which spares the verification of certificates that do not
        // matter. One that is refused is reported and the search goes on, so an expired
        // certificate does not hide a valid one behind it. The first valid one in name order wins.
        for (const auto& k : kept) {
            if (grants(k.grant, *name) &&
                verifyCertificate(call, anchor.get(), k.cert.get()) == UNLOCKCERT_OK) {
                const std::string print = fingerprint(k.cert.get());
                // Clears the full 188 bytes, so the caller must supply that many. The 64 digits
                // fill bytes 0 to 63, and the zeros after them end the text.
                std::memset(buffer, 0, UNLOCKCERT_INVOKE_BUFFER_SIZE);
                std::memcpy(buffer, print.data(),
                            std::min<std::size_t>(print.size(), UNLOCKCERT_INVOKE_BUFFER_SIZE - 1));
                line["granted_by"] = k.name;
                return finish(call, line, UNLOCKCERT_OK);
            }
        }
        // Also the answer when the matching certificates exist but have expired; the reason for
        // each was reported during the search.
        report(call, "no kept valid certificate grants %s", name->c_str());
        return finish(call, line, UNLOCKCERT_ERR_NOT_GRANTED);
    } catch (const std::exception& e) {
        report(call, "%s", e.what());
        return UNLOCKCERT_ERR_IO;
    }
}

extern "C" int unlockcert_revoke(void)
{
    try {
        return revokeGranting("unlockcert_revoke", rootShell);
    } catch (const std::exception& e) {
        report("unlockcert_revoke", "%s", e.what());
        return UNLOCKCERT_ERR_IO;
    }
}

extern "C" int unlockcert_revoke_a2x_cert(void)
{
    try {
        return revokeGranting("unlockcert_revoke_a2x_cert", arevToXrev);
    } catch (const std::exception& e) {
        report("unlockcert_revoke_a2x_cert", "%s", e.what());
        return UNLOCKCERT_ERR_IO;
    }
}

// Type 0 counts as known although it means none; -1 and 3 give 0. This call is neither recorded
// nor open to a forced result.
extern "C" int is_valid_kqd_type(int type)
{
    return type >= 0 && type <= 2 ? 1 : 0;
}
