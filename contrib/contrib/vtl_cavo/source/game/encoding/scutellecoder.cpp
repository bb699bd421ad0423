/*
 * Enciphers or deciphers in place with Salsa20 under the user key, taking the file key's last 8
 * bytes as nonce.
 */
#include "cavo/contract.h"
#include "cavo/keyring.h"
#include "cavo/scutellekey.h"
#include "salsa20.h"

namespace cavo {

ScutelleCoder::ScutelleCoder(const ScutelleKey& key) : m_userKey(key) {
    CAVO_CHECK(ScutelleKey::IsValidSize(key.Size()));
}

ScutelleCoder::~ScutelleCoder() { SecureWipe(&m_userKey, sizeof m_userKey); }

void ScutelleCoder::Apply(uint8_t* data, const Key& fileKey, uint64_t offset, size_t size) const {
    if (size == 0) return;
    // A shorter file key would put the nonce's start before its data.
    if (!CAVO_CHECK(fileKey.size >= 8)) return;
    if (!CAVO_CHECK(!m_userKey.Empty())) return;
    const Salsa20 cipher(m_userKey.Data(), m_userKey.Size(), fileKey.data + fileKey.size - 8);
    cipher.Apply(data, offset, size);
}

}  // namespace cavo
