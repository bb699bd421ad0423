// A table of rows read from one pipe-separated text: owns its reader and its rows, in the order read.
#pragma once

#include <cstring>
#include <istream>
#include <list>
#include <utility>

#include "cavo/psvreaderwriter.h"

namespace cavo {

template <class Entry, class Container = std::list<Entry>>
class SimpleManifest {
public:
    virtual ~SimpleManifest() = default;

    bool Read(std::istream& in) { return m_reader.Read(in, *this); }

    // The first row whose first field equals name exactly (case matters); null when none.
    Entry* FindEntry(const char* name) {
        const size_t length = std::strlen(name);
        for (Entry& entry : m_entries) {
            const std::string& first = entry.FirstField();
            if (first.size() == length && std::memcmp(first.data(), name, length) == 0) return &entry;
        }
        return nullptr;
    }

    void AppendEntry(Entry&& entry) { m_entries.push_back(std::move(entry)); }
    Container& Entries() { return m_entries; }
    const Container& Entries() const { return m_entries; }
    PSVReaderWriter<Entry>& Reader() { return m_reader; }

protected:
    PSVReaderWriter<Entry> m_reader;
    Container m_entries;
};

}  // namespace cavo
