// The text syntax of build and CDN configurations: one "name = value" per line, "#" comments, values
// made of fields separated by white space. Functions answer 1 found, 0 not found, -1 malformed or refused.
#pragma once

#include <cstdint>
#include <vector>

#include "cavo/key.h"

namespace cavo {

// With a name: 1 and the value's range, 0 when absent, -1 when a malformed line comes first. With a
// null name: 0 when every line is well formed, else -1. Either output may be null.
int FindConfigValue(const char* text, uint32_t length, const char* name, const char** value,
                    uint32_t* valueLength);

// Number of fields of the name's value; 0 when absent or the search meets a malformed line.
uint32_t CountConfigFields(const char* text, uint32_t length, const char* name);

// Copies the first maxFields fields, each with a NUL, into buffer; -1 when one does not fit or the value
// has fewer fields.
int SplitConfigFields(const char* text, uint32_t length, const char* name, char** fields, uint32_t maxFields,
                      char* buffer, uint32_t bufferSize);

// The first maxKeys fields as keys; -1 also for a field that is not a key.
int ParseConfigKeys(const char* text, uint32_t length, const char* name, Key* keys, uint32_t maxKeys);

// All fields as keys (empty list when the name is absent or empty); false after a logged error.
bool ReadConfigKeyList(const char* text, uint32_t length, const char* name, std::vector<Key>& keys);

// All fields as decimal numbers (leading digits of each field); false after a logged error, also for a
// number beyond 64 bits.
bool ReadConfigNumberList(const char* text, uint32_t length, const char* name,
                          std::vector<uint64_t>& numbers);

}  // namespace cavo
