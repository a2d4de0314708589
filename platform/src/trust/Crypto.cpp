// The cryptography providers. An open provider and a hash are objects of the
// handle table, so a closed or stale handle fails cleanly, a provider or hash
// goes exactly once, and a call that found one keeps it alive while another
// thread closes its handle.
//
// Random numbers read getrandom() in a loop: the kernel may hand out fewer
// bytes than asked (large requests, signals).
//
// HMAC providers hold OpenSSL's "HMAC" MAC with the digest's name and
// lengths; a hash is a MAC context of its own, keyed at creation (OpenSSL
// copies the key and clears its copy when the context is freed), holding a
// reference to the MAC so it outlives its provider. Calls on one hash are
// serialised by its lock: the interface leaves them to one thread at a time,
// and two threads sharing a handle by mistake must not corrupt the context.
// PBKDF2 is OpenSSL's KDF with the provider's digest and "pkcs5" set: without
// it a FIPS-minded build refuses salts under 16 bytes and short keys, which
// this interface accepts. Nothing here keeps a copy of a key or password;
// outputs a failed call may have half written are cleared.
#include "win32/Crypto.h"

#include <sys/random.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/OpenSslOwners.h"

namespace Platform {
namespace {

class RngProvider : public KernelObject {};

// A SHA-2 digest as an HMAC provider offers it.
struct HmacAlgorithm {
    const wchar_t* name; // the provider's name
    const char* digest;  // OpenSSL's digest name
};
constexpr HmacAlgorithm kHmacAlgorithms[] = {
    {BCRYPT_SHA256_ALGORITHM, "SHA256"},
    {BCRYPT_SHA384_ALGORITHM, "SHA384"},
    {BCRYPT_SHA512_ALGORITHM, "SHA512"},
};

class HmacProvider : public KernelObject {
public:
    HmacProvider(OpenSsl::MacPtr mac, const char* digest, ULONG digestLength, ULONG blockLength) noexcept
        : m_mac(std::move(mac)), m_digest(digest), m_digestLength(digestLength), m_blockLength(blockLength) {}
    EVP_MAC* mac() const noexcept { return m_mac.get(); }
    const char* digest() const noexcept { return m_digest; }
    ULONG digestLength() const noexcept { return m_digestLength; }
    ULONG blockLength() const noexcept { return m_blockLength; }

private:
    const OpenSsl::MacPtr m_mac;
    const char* const m_digest;
    const ULONG m_digestLength;
    const ULONG m_blockLength;
};

// One HMAC in progress; finished once its value has been taken.
class HmacHash : public KernelObject {
public:
    HmacHash(OpenSsl::MacCtxPtr context, ULONG digestLength, ULONG blockLength) noexcept
        : m_digestLength(digestLength), m_blockLength(blockLength), m_context(std::move(context)) {}
    ULONG digestLength() const noexcept { return m_digestLength; }
    ULONG blockLength() const noexcept { return m_blockLength; }
    NTSTATUS update(const UCHAR* input, ULONG inputSize) noexcept;
    NTSTATUS final(UCHAR* output, ULONG outputSize) noexcept;

private:
    const ULONG m_digestLength;
    const ULONG m_blockLength;
    std::mutex m_mutex;
    const OpenSsl::MacCtxPtr m_context; // used under m_mutex
    bool m_finished = false;            // guarded by m_mutex
};

NTSTATUS finish(NTSTATUS status) noexcept {
    switch (static_cast<DWORD>(status)) {
    case 0:
        SetLastError(ERROR_SUCCESS);
        break;
    case static_cast<DWORD>(STATUS_INVALID_HANDLE):
        SetLastError(ERROR_INVALID_HANDLE);
        break;
    case static_cast<DWORD>(STATUS_INVALID_PARAMETER):
        SetLastError(ERROR_INVALID_PARAMETER);
        break;
    case static_cast<DWORD>(STATUS_NOT_FOUND):
        SetLastError(ERROR_NOT_FOUND);
        break;
    case static_cast<DWORD>(STATUS_NO_MEMORY):
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    case static_cast<DWORD>(STATUS_NOT_SUPPORTED):
        SetLastError(ERROR_NOT_SUPPORTED);
        break;
    case static_cast<DWORD>(STATUS_BUFFER_TOO_SMALL):
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        break;
    default:
        SetLastError(ERROR_GEN_FAILURE);
        break;
    }
    return status;
}

// The status of a failed OpenSSL call, whose error queue is then emptied so
// that it does not reach the next user of OpenSSL on this thread.
NTSTATUS openSslFailure() noexcept {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    return ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL;
}

// Whether `name` is `expected` (upper-case ASCII), ignoring ASCII case.
bool sameName(LPCWSTR name, const wchar_t* expected) noexcept {
    for (; *name != L'\0' && *expected != L'\0'; ++name, ++expected) {
        wchar_t c = *name;
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
        if (c != *expected) {
            return false;
        }
    }
    return *name == L'\0' && *expected == L'\0';
}

NTSTATUS fill(UCHAR* buffer, ULONG size) noexcept {
    ULONG done = 0;
    while (done < size) {
        const ssize_t got =
            Platform::SysCalls::retry([&] { return ::getrandom(buffer + done, size - done, 0); });
        if (got < 0) {
            switch (errno) {
            case EINVAL:
                return STATUS_INVALID_PARAMETER;
            case ENOSYS:
                return STATUS_NOT_SUPPORTED;
            default:
                return STATUS_UNSUCCESSFUL;
            }
        }
        done += static_cast<ULONG>(got);
    }
    return STATUS_SUCCESS;
}

NTSTATUS insertHandle(std::shared_ptr<KernelObject> object, HANDLE* out) noexcept {
    HANDLE handle = HandleTable::insert(std::move(object));
    if (handle == nullptr) {
        return STATUS_NO_MEMORY;
    }
    *out = handle;
    return STATUS_SUCCESS;
}

NTSTATUS openHmac(const HmacAlgorithm& algorithm, BCRYPT_ALG_HANDLE* out) noexcept {
    OpenSsl::MdPtr md(EVP_MD_fetch(nullptr, algorithm.digest, nullptr));
    OpenSsl::MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!md || !mac) {
        return openSslFailure();
    }
    const int digestLength = EVP_MD_get_size(md.get());
    const int blockLength = EVP_MD_get_block_size(md.get());
    if (digestLength <= 0 || blockLength <= 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return insertHandle(std::make_shared<HmacProvider>(std::move(mac), algorithm.digest,
                                                       static_cast<ULONG>(digestLength),
                                                       static_cast<ULONG>(blockLength)),
                        out);
}

NTSTATUS getProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG outputSize,
                     ULONG* resultSize) noexcept {
    ULONG digestLength = 0;
    ULONG blockLength = 0;
    const std::shared_ptr<KernelObject> found = HandleTable::lookup(object);
    if (const auto provider = std::dynamic_pointer_cast<HmacProvider>(found)) {
        digestLength = provider->digestLength();
        blockLength = provider->blockLength();
    } else if (const auto hash = std::dynamic_pointer_cast<HmacHash>(found)) {
        digestLength = hash->digestLength();
        blockLength = hash->blockLength();
    } else {
        return STATUS_INVALID_HANDLE;
    }
    DWORD value = 0;
    if (sameName(property, L"HASHBLOCKLENGTH")) {
        value = blockLength;
    } else if (sameName(property, L"HASHDIGESTLENGTH")) {
        value = digestLength;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    *resultSize = sizeof(value);
    if (output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (outputSize < sizeof(value)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(output, &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS createHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* out, const UCHAR* secret,
                    ULONG secretSize) noexcept {
    const auto provider = std::dynamic_pointer_cast<HmacProvider>(HandleTable::lookup(algorithm));
    if (!provider) {
        return STATUS_INVALID_HANDLE;
    }
    OpenSsl::MacCtxPtr context(EVP_MAC_CTX_new(provider->mac()));
    if (!context) {
        return openSslFailure();
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(provider->digest()), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is still a key: OpenSSL takes a null key as "keep the
    // previous one", which a new context does not have.
    static const UCHAR kNoKeyBytes = 0;
    if (EVP_MAC_init(context.get(), secretSize == 0 ? &kNoKeyBytes : secret, secretSize, params) != 1) {
        return openSslFailure();
    }
    return insertHandle(
        std::make_shared<HmacHash>(std::move(context), provider->digestLength(), provider->blockLength()),
        out);
}

NTSTATUS HmacHash::update(const UCHAR* input, ULONG inputSize) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished) {
        return STATUS_INVALID_HANDLE;
    }
    if (inputSize != 0 && EVP_MAC_update(m_context.get(), input, inputSize) != 1) {
        return openSslFailure();
    }
    return STATUS_SUCCESS;
}

NTSTATUS HmacHash::final(UCHAR* output, ULONG outputSize) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished) {
        return STATUS_INVALID_HANDLE;
    }
    if (output == nullptr || outputSize != m_digestLength) {
        return STATUS_INVALID_PARAMETER;
    }
    m_finished = true;
    size_t written = 0;
    if (EVP_MAC_final(m_context.get(), output, &written, outputSize) != 1 || written != outputSize) {
        OPENSSL_cleanse(output, outputSize);
        return openSslFailure();
    }
    return STATUS_SUCCESS;
}

NTSTATUS derivePbkdf2(BCRYPT_ALG_HANDLE prf, const UCHAR* password, ULONG passwordSize, const UCHAR* salt,
                      ULONG saltSize, ULONGLONG iterations, UCHAR* derivedKey,
                      ULONG derivedKeySize) noexcept {
    const auto provider = std::dynamic_pointer_cast<HmacProvider>(HandleTable::lookup(prf));
    if (!provider) {
        return STATUS_INVALID_HANDLE;
    }
    OpenSsl::KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr));
    OpenSsl::KdfCtxPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context) {
        return openSslFailure();
    }
    // OpenSSL copies the password and salt into its context and clears them
    // when the context is freed. A null pointer marks an empty buffer.
    static UCHAR kEmpty = 0;
    uint64_t rounds = iterations;
    int pkcs5 = 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          passwordSize == 0 ? &kEmpty : const_cast<UCHAR*>(password),
                                          passwordSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          saltSize == 0 ? &kEmpty : const_cast<UCHAR*>(salt), saltSize),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &rounds),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(provider->digest()), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(context.get(), derivedKey, derivedKeySize, params) != 1) {
        OPENSSL_cleanse(derivedKey, derivedKeySize);
        return openSslFailure();
    }
    return STATUS_SUCCESS;
}

} // namespace
} // namespace Platform

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                     LPCWSTR implementation, ULONG flags) noexcept {
    using namespace Platform;
    if (algorithm == nullptr || algorithmId == nullptr || (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    if (implementation != nullptr && implementation[0] != L'\0') {
        return finish(STATUS_NOT_FOUND);
    }
    const bool hmac = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    try {
        if (sameName(algorithmId, BCRYPT_RNG_ALGORITHM)) {
            return finish(hmac ? STATUS_NOT_FOUND : insertHandle(std::make_shared<RngProvider>(), algorithm));
        }
        for (const HmacAlgorithm& candidate : kHmacAlgorithms) {
            if (sameName(algorithmId, candidate.name)) {
                return finish(hmac ? openHmac(candidate, algorithm) : STATUS_NOT_SUPPORTED);
            }
        }
        return finish(STATUS_NOT_FOUND);
    } catch (const std::bad_alloc&) {
        return finish(STATUS_NO_MEMORY);
    }
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize, ULONG flags) noexcept {
    using namespace Platform;
    if ((flags & ~BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 || (buffer == nullptr && bufferSize != 0)) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    if ((flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        if (algorithm != nullptr) {
            return finish(STATUS_INVALID_PARAMETER);
        }
    } else if (!std::dynamic_pointer_cast<RngProvider>(HandleTable::lookup(algorithm))) {
        return finish(STATUS_INVALID_HANDLE);
    }
    return finish(fill(buffer, bufferSize));
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) noexcept {
    using namespace Platform;
    if (flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    // Look first, so that closing some other kind of handle here leaves it open.
    const std::shared_ptr<KernelObject> object = HandleTable::lookup(algorithm);
    if ((!std::dynamic_pointer_cast<RngProvider>(object) &&
         !std::dynamic_pointer_cast<HmacProvider>(object)) ||
        !HandleTable::remove(algorithm)) {
        return finish(STATUS_INVALID_HANDLE);
    }
    return finish(STATUS_SUCCESS);
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG outputSize,
                           ULONG* resultSize, ULONG flags) noexcept {
    using namespace Platform;
    if (property == nullptr || resultSize == nullptr || flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    return finish(getProperty(object, property, output, outputSize, resultSize));
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* /*hashObject*/,
                          ULONG /*hashObjectSize*/, UCHAR* secret, ULONG secretSize, ULONG flags) noexcept {
    using namespace Platform;
    if (hash == nullptr || (secret == nullptr && secretSize != 0) || flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    try {
        return finish(createHash(algorithm, hash, secret, secretSize));
    } catch (const std::bad_alloc&) {
        return finish(STATUS_NO_MEMORY);
    }
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG inputSize, ULONG flags) noexcept {
    using namespace Platform;
    if ((input == nullptr && inputSize != 0) || flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    const auto object = std::dynamic_pointer_cast<HmacHash>(HandleTable::lookup(hash));
    return finish(object ? object->update(input, inputSize) : STATUS_INVALID_HANDLE);
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG outputSize, ULONG flags) noexcept {
    using namespace Platform;
    if (flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    const auto object = std::dynamic_pointer_cast<HmacHash>(HandleTable::lookup(hash));
    return finish(object ? object->final(output, outputSize) : STATUS_INVALID_HANDLE);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) noexcept {
    using namespace Platform;
    if (!std::dynamic_pointer_cast<HmacHash>(HandleTable::lookup(hash)) || !HandleTable::remove(hash)) {
        return finish(STATUS_INVALID_HANDLE);
    }
    return finish(STATUS_SUCCESS);
}

NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, UCHAR* password, ULONG passwordSize, UCHAR* salt,
                               ULONG saltSize, ULONGLONG iterations, UCHAR* derivedKey, ULONG derivedKeySize,
                               ULONG flags) noexcept {
    using namespace Platform;
    if ((password == nullptr && passwordSize != 0) || (salt == nullptr && saltSize != 0) ||
        derivedKey == nullptr || derivedKeySize == 0 || iterations == 0 || flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    return finish(
        derivePbkdf2(prf, password, passwordSize, salt, saltSize, iterations, derivedKey, derivedKeySize));
}
