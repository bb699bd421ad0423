// The encoding table of a build: maps content keys to their encoded keys and content sizes, and encoded keys
// to their encoded sizes and encoding specifications. Read through a query handler one verified page at a
// time; lookups may run on several threads at once after creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cavo/key.h"

namespace cavo {

class IQueryHandler;
class EncodingTableImpl;

class EncodingTable {
public:
    // handler is borrowed and must outlive the table. On a failure out is null and nothing is left.
    static ResultCode Create(EncodingTable** out, IQueryHandler* handler, const Key& cKey, const Key& eKey);
    ~EncodingTable();
    EncodingTable(const EncodingTable&) = delete;
    EncodingTable& operator=(const EncodingTable&) = delete;

    // The first encoded key of a content key.
    ResultCode GetEKey(const Key& cKey, Key* eKey);
    ResultCode GetEncodedSize(const Key& eKey, uint64_t* size);
    // Up to maxEKeys encoded keys of cKey into eKeys; *eKeyCount is the number the table holds.
    ResultCode GetEKeys(const Key& cKey, uint64_t* contentSize, Key* eKeys, uint32_t maxEKeys,
                        uint32_t* eKeyCount);
    // The encoding text of eKey with its NUL when capacity allows (else E_INSUFFICIENT_CAPACITY), its
    // length without the NUL and the encoded size.
    ResultCode GetESpec(const Key& eKey, char* eSpec, uint32_t capacity, uint32_t* eSpecLength,
                        uint64_t* encodedSize);

    // One lookup of GetEncodedOfMany: eKey is written as GetEKey writes it and, once the content key is
    // found, encodedSize as GetEncodedSize writes it; code is the first failure of the two, or E_SUCCESS.
    struct EncodedOf {
        Key cKey;
        Key eKey;
        uint64_t encodedSize = 0;
        ResultCode code = E_SUCCESS;
    };
    // GetEKey and then GetEncodedSize for every lookup, with the answers each pair would give alone, but
    // each page read once for all the keys it holds (a manifest's many keys cost a page copy and scan
    // each otherwise).
    void GetEncodedOfMany(EncodedOf* lookups, size_t count);

    EncodingTableImpl* Impl() const { return m_impl; }

private:
    EncodingTable() = default;
    EncodingTableImpl* m_impl = nullptr;  // owned
};

}  // namespace cavo
