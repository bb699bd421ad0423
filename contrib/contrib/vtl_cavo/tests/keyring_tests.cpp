// Ciphers against published vectors and libsodium, the key ring's text and lookups, Scutelle key files
// and the Scutelle coder, and the enciphered frame's header.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "../source/game/encoding/codercrypt.h"
#include "../source/game/encoding/salsa20.h"
#include "cavo/keyring.h"
#include "cavo/scutellekey.h"
#include "cavo_test_support.h"
#include "decoder_test_support.h"
#include "vtltest/diag_capture.h"

using namespace cavo;
using namespace cavo_test;

namespace {

// Applying the cipher to zero bytes leaves the bare keystream, since Salsa20 only XORs. The cipher
// is const and the stream position comes in with each call, so one object can serve offsets in any
// order.
std::string Keystream(const Salsa20& cipher, uint64_t offset, size_t size) {
    std::string data(size, '\0');
    cipher.Apply(reinterpret_cast<uint8_t*>(data.data()), offset, size);
    return data;
}

// libsodium's Salsa20 keystream (256-bit keys) for stream offsets [offset, offset + size).
std::string SodiumKeystream(const std::string& key, const std::string& nonce, uint64_t offset, size_t size) {
    // libsodium can start only at a whole 64-byte block, given as a counter. The stream is
    // therefore made from the start of the block that holds the offset, and the surplus is cut
    // off. For offset 100 and size 200 that is block 1 with 36 surplus bytes: 236 are generated
    // and the first 36 dropped.
    const size_t within = static_cast<size_t>(offset % 64);
    std::string zeros(within + size, '\0'), out(within + size, '\0');
    crypto_stream_salsa20_xor_ic(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()), offset / 64,
                                 reinterpret_cast<const unsigned char*>(key.data()));
    return out.substr(within);
}

TEST(Salsa20, PublishedVectorsAndLibsodiumAtAnyOffset) {
    // eSTREAM Salsa20/20 set 1, vector 0 (key 80 00 .., IV 0), stream[0..63].
    const uint8_t nonce[8] = {};
    std::string key128(16, '\0'), key256(32, '\0');
    key128[0] = key256[0] = static_cast<char>(0x80);
    // The length argument picks the key variant, so both the 16-byte and the 32-byte setup are
    // tested against the same nonce.
    const Salsa20 s128(reinterpret_cast<const uint8_t*>(key128.data()), 16, nonce);
    const Salsa20 s256(reinterpret_cast<const uint8_t*>(key256.data()), 32, nonce);
    EXPECT_EQ(FromHex("4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
                      "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa"),
              Keystream(s128, 0, 64));
    EXPECT_EQ(FromHex("e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
                      "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117"),
              Keystream(s256, 0, 64));

    // Key bytes run from 3 to 220 without a repeat and nonce bytes from a0 to a7, so a swapped or
    // misplaced byte would change the stream.
    std::string key(32, '\0'), nonceText(8, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 3);
    for (size_t i = 0; i < nonceText.size(); ++i) nonceText[i] = static_cast<char>(0xa0 + i);
    const Salsa20 ours(reinterpret_cast<const uint8_t*>(key.data()), 32,
                       reinterpret_cast<const uint8_t*>(nonceText.data()));
    // The libsodium function takes 256-bit keys only, so the 128-bit cipher is compared with its
    // own stream from offset 0 instead.
    const std::string whole = Keystream(s128, 0, 300);
    // These are a block boundary, a place inside block 1, and 1048583, which is 7 bytes into block
    // 16384.
    for (uint64_t offset : {uint64_t{0}, uint64_t{100}, uint64_t{(1 << 20) + 7}}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(SodiumKeystream(key, nonceText, offset, 200), Keystream(ours, offset, 200));
    }
    // A keystream started inside a block equals the same bytes of one started at 0.
    EXPECT_EQ(whole.substr(100), Keystream(s128, 100, 200));
}

// Tests a 5-byte and a 16-byte key, each once from the start of the stream and once after the drop
// that the coder uses.
TEST(Arc4, Rfc6229VectorsIncludingOffset768) {
    // RFC 6229 keystreams at offsets 0 and 768: dropping 768 bytes lands exactly on the second row.
    struct Case {
        const char* key;
        const char* at0;
        const char* at768;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97",
         "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
    };
    for (const Case& k : cases) {
        const std::string key = FromHex(k.key);
        Arc4 fromStart;
        fromStart.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        std::string row(16, '\0');
        fromStart.Apply(reinterpret_cast<uint8_t*>(row.data()), row.size());
        EXPECT_EQ(FromHex(k.at0), row);
        // Arc4 keeps its position between calls, and fromStart has already used 16 bytes. A
        // freshly keyed object is needed for Skip to count from 0.
        Arc4 dropped;
        dropped.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        dropped.Skip(CoderCrypt::ARC4_DROP);
        std::string tail(16, '\0');
        dropped.Apply(reinterpret_cast<uint8_t*>(tail.data()), tail.size());
        EXPECT_EQ(FromHex(k.at768), tail);
    }
}

// The cases show what a line may look like: the "=" is optional, a carriage return at the end is
// tolerated, and an entry after "##" is read although "# comment" is not. Lines are counted from 1
// in messages. The same id with the same value is accepted and ignored with a message, while
// another value for it is an error.
TEST(KeyRing, TextGrammarAndMessages) {
    const std::string id8 = "0102030405060708", value16 = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::string text;
        ResultCode result;
        // Entries read before a failure stay in the ring, so "different values" expects an error
        // and still 1 entry.
        size_t entries;
        const char* line;
    } cases[] = {
        {"no entries", "# comment\n\n##\n", E_SUCCESS, 0, nullptr},
        {"empty", "", E_SUCCESS, 0, nullptr},
        {"entry", "key-" + id8 + " = " + value16 + "\r\n", E_SUCCESS, 1, nullptr},
        {"after ##", "##key-" + id8 + "=" + value16, E_SUCCESS, 1, nullptr},
        {"value missing", "key-0102", E_DATA_ERROR, 0, "failed to locate key-value before finding EOL"},
        {"not key-", "kez-" + id8 + " " + value16, E_DATA_ERROR, 0, "failed to parse key-id field"},
        {"short id", "key-0102 = aa", E_DATA_ERROR, 0, "failed to load key-id, length = 2"},
        {"odd value", "key-" + id8 + " abc", E_DATA_ERROR, 0, "failed to parse keyring at line '1'"},
        {"same twice", "key-" + id8 + " " + value16 + "\nkey-" + id8 + " " + value16, E_SUCCESS, 1,
         "duplicate key entry ignored for keyring"},
        {"different values", "key-" + id8 + " " + value16 + "\n\nkey-" + id8 + " 00", E_DATA_ERROR, 1,
         "duplicate key-id detected with diffent key-values"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture for each case keeps a message of one case from satisfying the next.
        vtltest::DiagCapture diag;
        KeyRing ring;
        EXPECT_EQ(k.result, ring.Parse(k.text.data(), k.text.size()));
        EXPECT_EQ(k.entries, ring.Size());
        if (k.line != nullptr) {
            EXPECT_TRUE(diag.Contains(k.line)) << diag.All();
        }
        // No key byte reaches a log line.
        EXPECT_FALSE(diag.Contains(value16)) << diag.All();
    }
}

// GetKey returns the full length of the stored key and not the number of bytes copied, so a result
// above the buffer size tells the caller that the key was cut.
TEST(KeyRing, LookupsCopyUpToTheBuffer) {
    KeyRing ring;
    const std::string text = "key-01020304 = 0a0b0c\n";
    ASSERT_EQ(E_SUCCESS, ring.Parse(text.data(), text.size()));
    const uint8_t id[4] = {1, 2, 3, 4};
    uint8_t buffer[16] = {};
    // The key has 3 bytes and the buffer is given as 2, so 0a and 0b are copied and buffer[2] must
    // keep its 0.
    EXPECT_EQ(3u, ring.GetKey(id, 4, buffer, 2, nullptr));
    EXPECT_EQ(0x0a, buffer[0]);
    EXPECT_EQ(0x0b, buffer[1]);
    EXPECT_EQ(0, buffer[2]);
    // With a null buffer of size 0 the call only asks for the length.
    EXPECT_EQ(3u, ring.GetKey(id, 4, nullptr, 0, nullptr));
    const uint8_t other[4] = {1, 2, 3, 5};
    EXPECT_EQ(0u, ring.GetKey(other, 4, buffer, 16, nullptr));
    // Capturing starts after the lookup of the unknown id, so the message can come only from the
    // id of 3 bytes. Both return 0, and the log line sets a malformed id apart from an absent one.
    vtltest::DiagCapture diag;
    EXPECT_EQ(0u, ring.GetKey(id, 3, buffer, 16, nullptr));
    EXPECT_TRUE(diag.Contains("invalid key-id requested"));
    EXPECT_EQ(E_UNSUPPORTED_QUERY_TYPE, ring.Query(0, nullptr, nullptr, nullptr));
}

// A key file is the key followed by the first four characters of its Md5 result, which makes 20
// bytes for a 16-byte key and 36 for a 32-byte one.
std::string KeyFile(const std::string& key) { return key + Md5(key).substr(0, 4); }

TEST(ScutelleKey, LoadChecksTheFile) {
    testkit::TempDir dir;
    const std::string key16(16, '\x11'), key32(32, '\x22');
    testkit::WriteFile(dir / "k16.sk", KeyFile(key16));
    testkit::WriteFile(dir / "k32.sk", KeyFile(key32));
    testkit::WriteFile(dir / "long.sk", KeyFile(key32) + "x");
    testkit::WriteFile(dir / "huge.sk", std::string(100, 'h'));
    std::string broken = KeyFile(key16);
    // Changes one bit in the last checksum byte. The length of 20 stays valid, so only the
    // checksum comparison can refuse this file.
    broken[19] ^= 1;
    testkit::WriteFile(dir / "broken.sk", broken);
    // An empty name succeeds and leaves a key of size 0, replacing the one held before. Names with
    // a slash or backslash are refused, even "../k16". "long" has 32 + 4 + 1 = 37 bytes and is
    // reported so, while the 100 bytes of "huge" are reported as 64.
    struct Case {
        const char* name;
        // Appended to the folder, so that it is tried both with and without a closing slash.
        const char* folderEnd;
        ResultCode result;
        uint32_t size;
        const char* line;
    } cases[] = {
        {"", "", E_SUCCESS, 0, nullptr},
        {"k16", "", E_SUCCESS, 16, nullptr},
        {"k32", "/", E_SUCCESS, 32, nullptr},
        {"long", "", E_INVALID_SCUTELLEKEY, 7, "long.sk: length 37"},
        {"huge", "", E_INVALID_SCUTELLEKEY, 7, "huge.sk: length 64"},
        {"broken", "", E_INVALID_SCUTELLEKEY, 7, "Broken Scutelle Key - "},
        {"missing", "", E_INVALID_SCUTELLEKEY, 7, "Failed to open Scutelle Key - "},
        {"../k16", "", E_INVALID_SCUTELLEKEY, 7, nullptr},
        {"a/k16", "", E_INVALID_SCUTELLEKEY, 7, nullptr},
        {"a\\k16", "", E_INVALID_SCUTELLEKEY, 7, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vtltest::DiagCapture diag;
        // A key of 7 bytes cannot be made: it marks "left unchanged" through the prior 32-byte key.
        ScutelleKey key(reinterpret_cast<const uint8_t*>(key32.data()), 32);
        EXPECT_EQ(k.result, key.Load(k.name, dir.Path() + k.folderEnd));
        // A failed Load must leave the earlier key of 32 bytes in place, so callers keep a usable
        // key after an error.
        EXPECT_EQ(k.size == 7 ? 32u : k.size, key.Size());
        if (k.line != nullptr) {
            EXPECT_TRUE(diag.Contains(k.line)) << diag.All();
        }
    }
}

// The coder's stream is Salsa20 with the user key as key and bytes 8 to 15 of the file key as
// nonce, which is why the comparison passes substr(8).
TEST(ScutelleCoder, MatchesLibsodiumAndAppliesPiecewise) {
    std::string userKey(32, '\0');
    for (size_t i = 0; i < userKey.size(); ++i) userKey[i] = static_cast<char>(0x30 + i);
    const ScutelleCoder coder(ScutelleKey(reinterpret_cast<const uint8_t*>(userKey.data()), 32));
    const std::string fileKeyBytes = FromHex("00112233445566778899aabbccddeeff");
    const Key fileKey = KeyOf(fileKeyBytes);
    for (uint64_t offset : {uint64_t{0}, uint64_t{100}, uint64_t{(1 << 20) + 7}}) {
        SCOPED_TRACE(offset);
        std::string data(300, '\0');
        coder.Apply(reinterpret_cast<uint8_t*>(data.data()), fileKey, offset, data.size());
        EXPECT_EQ(SodiumKeystream(userKey, fileKeyBytes.substr(8), offset, 300), data);
    }
    // Any split gives the bytes of one pass; applying twice restores the data.
    std::string whole(5000, '\0');
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 31 + i / 7);
    std::string pieces = whole;
    const std::string original = whole;
    coder.Apply(reinterpret_cast<uint8_t*>(whole.data()), fileKey, 0, whole.size());
    // 333 is no multiple of 64, so pieces start inside cipher blocks: the second begins 13 bytes
    // into block 5. The last one starts at 4995 and has only 5 bytes. Each call must be given the
    // piece's own position in the stream, or it would reuse the keystream from the start.
    for (size_t at = 0; at < pieces.size(); at += 333) {
        const size_t n = std::min<size_t>(333, pieces.size() - at);
        coder.Apply(reinterpret_cast<uint8_t*>(pieces.data()) + at, fileKey, at, n);
    }
    EXPECT_EQ(whole, pieces);
    coder.Apply(reinterpret_cast<uint8_t*>(whole.data()), fileKey, 0, whole.size());
    EXPECT_EQ(original, whole);
}

}  // namespace
