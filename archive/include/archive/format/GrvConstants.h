// The values of the GRV format that every reader and writer must share: the crypt table's generator, the
// name hash's start values, the cipher constant and the two table keys. The enciphering hides nothing;
// it only has to agree everywhere. The test fixture generator reads this file, one constant a line.
#pragma once

#include <cstdint>

namespace System_Grevo {

// Crypt table generator: value = (value * kCryptMultiplier + kCryptIncrement) mod kCryptModulus.
constexpr uint32_t kCryptSeed = 0x2C1B3C6D;
constexpr uint32_t kCryptMultiplier = 48271;
constexpr uint32_t kCryptIncrement = 12345;
constexpr uint32_t kCryptModulus = 0x7FFFFFFF;

// Start values of the name hash; kHashSeed2 also starts the cipher.
constexpr uint32_t kHashSeed1 = 0x6A09E667;
constexpr uint32_t kHashSeed2 = 0xBB67AE85;

// The cipher's key-step constant.
constexpr uint32_t kCipherConstant = 0x3C6EF372;

// Keys of the hash and HET tables, and of the block and BET tables.
constexpr uint32_t kHashTableKey = 0xA54FF53A;
constexpr uint32_t kBlockTableKey = 0x510E527F;

}  // namespace System_Grevo
