// The column kinds of pipe-separated tables: how a cell loads into a member and how a member is written
// back as cell text. Included by psvreaderwriter.h; the kinds are plain functions chosen by overload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cavo/key.h"

namespace cavo {

namespace internal {

// Each kind: whether it takes a column, Load of a non-empty cell (member untouched on failure),
// the cell text (full length returned, written only when it fits) and the width and type of a new header.
#define CAVO_PSV_KIND(T)                                                                              \
    bool PSVAccepts(const PSVHeader::Column& column, uint32_t flags, const T*);                       \
    bool PSVLoad(const char* text, uint32_t length, const PSVHeader::Column& column, T& out);         \
    uint32_t PSVStore(char* out, uint32_t capacity, const PSVHeader::Column& column, const T& value); \
    uint32_t PSVDefaultWidth(const T*);                                                               \
    uint32_t PSVDefaultEncoding(const T*);

CAVO_PSV_KIND(std::string)
CAVO_PSV_KIND(std::vector<std::string>)
CAVO_PSV_KIND(Key)
CAVO_PSV_KIND(bool)
CAVO_PSV_KIND(uint32_t)
CAVO_PSV_KIND(uint64_t)
#undef CAVO_PSV_KIND

// A binding of one member of Entry.
template <class Entry, class T>
class PSVField : public PSVFieldBase<Entry> {
public:
    using Column = PSVHeader::Column;

    PSVField(const char* name, uint32_t flags, T Entry::*member, T defaultValue)
        : PSVFieldBase<Entry>(name, flags), m_default(std::move(defaultValue)), m_member(member) {}

    bool Load(const char* text, uint32_t length, const Column& column, Entry& entry) override {
        if (length == 0) {
            entry.*m_member = m_default;
            return true;
        }
        if (!PSVLoad(text, length, column, entry.*m_member)) return false;
        this->loaded = true;
        return true;
    }

    uint32_t Store(char* out, uint32_t capacity, const Column& column, const Entry& entry) const override {
        if ((this->flags & PSV_FIELD_STORE_DEFAULTS) == 0 && IsDefault(entry)) return 0;
        return PSVStore(out, capacity, column, entry.*m_member);
    }

    bool AcceptsColumn(const Column& column) const override {
        return PSVAccepts(column, this->flags, static_cast<const T*>(nullptr));
    }
    uint32_t DefaultWidth() const override { return PSVDefaultWidth(static_cast<const T*>(nullptr)); }
    uint32_t DefaultEncoding() const override { return PSVDefaultEncoding(static_cast<const T*>(nullptr)); }
    bool IsDefault(const Entry& entry) const override { return entry.*m_member == m_default; }

private:
    T m_default;
    T Entry::*m_member;
};

// A text column bound through a setter and a getter instead of a member (the manifest's tags).
template <class Entry>
class PSVFieldGetSet : public PSVFieldBase<Entry> {
public:
    using Column = PSVHeader::Column;
    using Setter = std::function<bool(Entry& entry, const char* text, uint32_t length)>;
    using Getter = std::function<std::string(const Entry& entry)>;

    PSVFieldGetSet(const char* name, uint32_t flags, Setter setter, Getter getter)
        : PSVFieldBase<Entry>(name, flags), m_setter(std::move(setter)), m_getter(std::move(getter)) {}

    bool Load(const char* text, uint32_t length, const Column&, Entry& entry) override {
        if (!m_setter(entry, text, length)) return false;
        if (length != 0) this->loaded = true;
        return true;
    }

    uint32_t Store(char* out, uint32_t capacity, const Column& column, const Entry& entry) const override {
        const std::string text = m_getter(entry);
        if ((this->flags & PSV_FIELD_STORE_DEFAULTS) == 0 && text.empty()) return 0;
        return PSVStore(out, capacity, column, text);
    }

    bool AcceptsColumn(const Column& column) const override { return column.encoding == PSV_COLUMN_STRING; }
    uint32_t DefaultWidth() const override { return 0; }
    uint32_t DefaultEncoding() const override { return PSV_COLUMN_STRING; }
    bool IsDefault(const Entry& entry) const override { return m_getter(entry).empty(); }

private:
    Setter m_setter;
    Getter m_getter;
};

}  // namespace internal
}  // namespace cavo
