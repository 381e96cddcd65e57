// RSA / SHA-256 signature verification of CPLD contents with the CPLD
// public key.

#include "boardroot/boardroot.hpp"
#include "internal.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct OpenSslFree
{
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The first SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") of a PEM file, blocks
// of other kinds skipped, as PEM_read_RSA_PUBKEY reads it; null when there
// is none.
EVP_PKEY* readPublicKey(std::FILE* file)
{
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read(file, &name, &header, &data, &length) != 1) {
            return nullptr;
        }
        std::unique_ptr<char, OpenSslFree> n(name);
        std::unique_ptr<char, OpenSslFree> h(header);
        std::unique_ptr<unsigned char, OpenSslFree> d(data);
        if (std::strcmp(name, PEM_STRING_PUBLIC) == 0) {
            const unsigned char* p = data;
            return d2i_PUBKEY(nullptr, &p, length);
        }
    }
}

// The text of OpenSSL's oldest queued error, the queue emptied.
const char* opensslError(char (&buffer)[256])
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return buffer;
}

} // namespace

extern "C" int do_Validate_SHA256_RSA4096(const char* keyPath, const char* message,
                                          size_t messageLength, const unsigned char* signature,
                                          size_t signatureLength)
{
    constexpr const char* tag = "do_Validate_SHA256_RSA4096";
    return gatesign::guarded(tag, int{CPLDAUTH_GENERIC_FAILURE}, [&] {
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
        char detail[256];
        ERR_clear_error();
        std::unique_ptr<EVP_PKEY, KeyFree> key(readPublicKey(file.get()));
        if (!key) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: No public key in %s: %s\n", tag, keyPath,
                       opensslError(detail));
            return CPLDAUTH_GENERIC_FAILURE;
        }
        if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: The key in %s is not an RSA key\n", tag, keyPath);
            return CPLDAUTH_GENERIC_FAILURE;
        }
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        if (!context ||
            EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
            logMessage(LOG_LEVEL_ERROR, "[%s]: Verification could not start: %s\n", tag,
                       opensslError(detail));
            return CPLDAUTH_GENERIC_FAILURE;
        }
        // Every refusal by the check itself, a malformed signature included,
        // is a signature that does not verify.
        const int verified =
            EVP_DigestVerify(context.get(), signature, signatureLength,
                             reinterpret_cast<const unsigned char*>(message), messageLength);
        ERR_clear_error();
        if (verified == 1) {
            logMessage(LOG_LEVEL_INFO, "[%s]: Signature verification Succeeded\n", tag);
            return CPLDAUTH_SUCCESS;
        }
        logMessage(LOG_LEVEL_ERROR, "[%s]: Signature verification Failed\n", tag);
        return CPLDAUTH_FAILURE;
    });
}
