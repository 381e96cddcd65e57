// RSA / SHA-256 signature verification of CPLD contents with the CPLD
// public key, by OpenSSL's libcrypto.
//
// libcrypto is opened when the first signature is checked, not with this
// library: most programs that link this library never check one, and a
// loaded libcrypto keeps about 1.5 MB resident in every process (its
// relocations and symbol tables), whether it is used or not.

#include "boardroot/boardroot.hpp"
#include "dynlib/dynlib.hpp"
#include "internal.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>

namespace {

// The libcrypto calls of the check.
#define GATESIGN_CRYPTO_CALLS(CALL)                                                                \
    CALL(PEM_read)                                                                                 \
    CALL(d2i_PUBKEY)                                                                               \
    CALL(EVP_PKEY_free)                                                                            \
    CALL(EVP_PKEY_get_base_id)                                                                     \
    CALL(EVP_MD_CTX_new)                                                                           \
    CALL(EVP_MD_CTX_free)                                                                          \
    CALL(EVP_sha256)                                                                               \
    CALL(EVP_DigestVerifyInit)                                                                     \
    CALL(EVP_DigestVerify)                                                                         \
    CALL(ERR_get_error)                                                                            \
    CALL(ERR_clear_error)                                                                          \
    CALL(ERR_error_string_n)                                                                       \
    CALL(CRYPTO_free)

struct Crypto
{
    GATESIGN_CRYPTO_CALLS(BMC_DYNLIB_MEMBER)
};

// libcrypto's calls, opened on first use; null (and why in `error`) when it
// cannot be opened.
const Crypto* crypto(std::string& error)
{
    static const auto loaded = bmc::dynlib::load<Crypto>(
        GATESIGN_LIBCRYPTO, [](bmc::dynlib::Library& library, Crypto& calls) {
            GATESIGN_CRYPTO_CALLS(BMC_DYNLIB_BIND)
        });
    error = loaded.error;
    return loaded.get();
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What libcrypto allocated, released by libcrypto.
struct CryptoFree
{
    const Crypto* c;
    void operator()(void* p) const { c->CRYPTO_free(p, __FILE__, __LINE__); }
};

// The first SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") of a PEM file, blocks
// of other kinds skipped, as PEM_read_RSA_PUBKEY reads it; null when there
// is none.
EVP_PKEY* readPublicKey(const Crypto& c, std::FILE* file)
{
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (c.PEM_read(file, &name, &header, &data, &length) != 1) {
            return nullptr;
        }
        std::unique_ptr<char, CryptoFree> n(name, CryptoFree{&c});
        std::unique_ptr<char, CryptoFree> h(header, CryptoFree{&c});
        std::unique_ptr<unsigned char, CryptoFree> d(data, CryptoFree{&c});
        if (std::strcmp(name, PEM_STRING_PUBLIC) == 0) {
            const unsigned char* p = data;
            return c.d2i_PUBKEY(nullptr, &p, length);
        }
    }
}

// The text of OpenSSL's oldest queued error, the queue emptied.
const char* opensslError(const Crypto& c, char (&buffer)[256])
{
    const unsigned long code = c.ERR_get_error();
    c.ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    c.ERR_error_string_n(code, buffer, sizeof(buffer));
    return buffer;
}

} // namespace

extern "C" int do_Validate_SHA256_RSA4096(const char* keyPath, const char* message,
                                          size_t messageLength, const unsigned char* signature,
                                          size_t signatureLength)
{
    constexpr const char* tag = "do_Validate_SHA256_RSA4096";
    return bmc::gatesign::guarded(tag, int{CPLDAUTH_GENERIC_FAILURE}, [&] {
        if (keyPath == nullptr || (message == nullptr && messageLength > 0) ||
            signature == nullptr) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No key, message or signature given\n", tag);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(bmc::rooted(keyPath).c_str(), "re"));
        if (!file) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: CPLD Public Key Missing\n", tag);
            return CPLDAUTH_KEY_MISSING;
        }
        std::string loadError;
        const Crypto* c = crypto(loadError);
        if (c == nullptr) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Verification could not start: %s\n", tag,
                       loadError.c_str());
            return CPLDAUTH_GENERIC_FAILURE;
        }
        char detail[256];
        c->ERR_clear_error();
        const auto keyFree = [c](EVP_PKEY* k) { c->EVP_PKEY_free(k); };
        std::unique_ptr<EVP_PKEY, decltype(keyFree)> key(readPublicKey(*c, file.get()), keyFree);
        if (!key) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No public key in %s: %s\n", tag, keyPath,
                       opensslError(*c, detail));
            return CPLDAUTH_GENERIC_FAILURE;
        }
        if (c->EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: The key in %s is not an RSA key\n", tag, keyPath);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        const auto contextFree = [c](EVP_MD_CTX* x) { c->EVP_MD_CTX_free(x); };
        std::unique_ptr<EVP_MD_CTX, decltype(contextFree)> context(c->EVP_MD_CTX_new(),
                                                                   contextFree);
        if (!context || c->EVP_DigestVerifyInit(context.get(), nullptr, c->EVP_sha256(), nullptr,
                                                key.get()) != 1) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Verification could not start: %s\n", tag,
                       opensslError(*c, detail));
            return CPLDAUTH_GENERIC_FAILURE;
        }
        // Every refusal by the check itself, a malformed signature included,
        // is a signature that does not verify.
        const int verified =
            c->EVP_DigestVerify(context.get(), signature, signatureLength,
                                reinterpret_cast<const unsigned char*>(message), messageLength);
        c->ERR_clear_error();
        if (verified == 1) {
            logMessage(LOG_LEVEL_INFO, "[%s]: Signature verification Succeeded\n", tag);
            return CPLDAUTH_SUCCESS;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: Signature verification Failed\n", tag);
        return CPLDAUTH_FAILURE;
    });
}
