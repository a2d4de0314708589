/*
 * Computes and checks 16-byte MD5 digests with libcrypto's one-shot EVP_Digest, answering -1 for
 * null, empty or wrongly sized arguments.
 */
#include "foundation/MD5.h"

// The digest comes from libcrypto, which the platform runtime loads into
// every process anyway.
#include <cstring>

#include <openssl/evp.h>

namespace Halvard {

int CalculateMD5(const void* data, size_t length, uint8_t* digest, size_t digestSize) {
    if (data == nullptr || digest == nullptr || length == 0 || digestSize != kMD5DigestSize) {
        return -1;
    }
    // Digests into a buffer of EVP_MAX_MD_SIZE so libcrypto never writes past it; `digest` is
    // touched only after the size checks out.
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computedSize = 0;
    if (EVP_Digest(data, length, computed, &computedSize, EVP_md5(), nullptr) != 1 ||
        computedSize != kMD5DigestSize) {
        return -1;
    }
    std::memcpy(digest, computed, kMD5DigestSize);
    return 0;
}

int VerifyMD5(const void* data, size_t length, const uint8_t* expected, size_t digestSize) {
    if (expected == nullptr) {
        return -1;
    }
    uint8_t actual[kMD5DigestSize];
    if (CalculateMD5(data, length, actual, digestSize) != 0) {
        return -1;
    }
    // -1 from here does not tell a mismatch apart from an argument error.
    return std::memcmp(actual, expected, kMD5DigestSize) == 0 ? 0 : -1;
}

} // namespace Halvard
