/*
 * Computes the MD5 digest of a byte range through OpenSSL's EVP interface and spells it as 32
 * lower-case hex digits, throwing std::runtime_error when the digest call fails.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "testkit/peers.h"

namespace testkit {

std::string Md5Hex(const void* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("OpenSSL MD5 failed");
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace testkit
