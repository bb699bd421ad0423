// Pipe-separated tables: a typed header line, optional "##" key lines and one row per line. The header
// parser, the column bindings of a record type and the reader that turns a text stream into records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cavo/contract.h"
#include "cavo/log.h"

namespace cavo {

enum PSVColumnEncoding : uint32_t {
    PSV_COLUMN_STRING = 1,
    PSV_COLUMN_DEC = 2,
    PSV_COLUMN_HEX = 3,
};

enum PSVFieldFlags : uint32_t {
    PSV_FIELD_REQUIRED = 1,         // the column must exist and its cells must not be empty
    PSV_FIELD_ANY_TYPE = 2,         // a text binding accepts DEC and HEX columns too
    PSV_FIELD_STORE_DEFAULTS = 4,   // the store side writes a value even when it is the default
    PSV_FIELD_COLUMN_REQUIRED = 8,  // the column must exist; empty cells are allowed
    PSV_FIELD_NO_DEFAULT = 16,      // a missing column leaves the member as constructed
};

// The parsed header of one table: its columns and its "##" key lines. Owned by one reader.
class PSVHeader {
public:
    struct Column {
        const char* name = nullptr;  // into the header's own text
        uint32_t encoding = 0;
        uint32_t index = 0;
        uint32_t width = 0;
    };

    struct KeyValue {
        const char* key = nullptr;
        uint32_t numValues = 0;
        std::unique_ptr<const char*[]> values;
        std::unique_ptr<char[]> text;  // the line's copy that key and values point into
    };

    // Takes a comment, a "##" key line or, while no header has been read, the header line.
    bool ParseLine(const char* line);
    // Forgets the columns and the header text; the key lines stay.
    void Reset();

    uint32_t GetNumColumns() const { return m_numColumns; }
    const Column& GetColumn(uint32_t index) const { return m_columns[index]; }
    const KeyValue* FindKey(const char* key) const;
    uint32_t GetNumKeys() const { return static_cast<uint32_t>(m_keys.size()); }
    const KeyValue& GetKey(uint32_t index) const { return m_keys[index]; }
    // Counts the keys that begin with "tag-"; stores the first capacity of their names in out.
    uint32_t GetTagKeys(const char** out, uint32_t capacity) const;

private:
    bool ParseKeyLine(const char* line);
    bool ParseColumns(const char* line);

    std::vector<KeyValue> m_keys;
    std::unique_ptr<Column[]> m_columns;
    uint32_t m_numColumns = 0;
    std::unique_ptr<char[]> m_text;
};

// "YYYY-MM-DDTHH:MM:SSZ" of a UTC time in seconds since 1970; 20 characters and a NUL.
char* FormatUtcTime(char out[21], int64_t seconds);

template <class Entry, class Container>
class SimpleManifest;

namespace internal {

// One registered column binding of a record type; owned by its reader.
template <class Entry>
class PSVFieldBase {
public:
    using Column = PSVHeader::Column;

    PSVFieldBase(const char* fieldName, uint32_t fieldFlags) : name(fieldName), flags(fieldFlags) {}
    virtual ~PSVFieldBase() = default;

    virtual bool Load(const char* text, uint32_t length, const Column& column, Entry& entry) = 0;
    // Length of the cell text (no NUL), written only when it fits; 0 for a default left out.
    virtual uint32_t Store(char* out, uint32_t capacity, const Column& column, const Entry& entry) const = 0;
    virtual bool AcceptsColumn(const Column& column) const = 0;
    virtual uint32_t DefaultWidth() const = 0;
    virtual uint32_t DefaultEncoding() const = 0;
    virtual bool IsDefault(const Entry& entry) const = 0;

    std::string name;
    uint32_t flags = 0;
    int32_t index = -1;
    bool loaded = false;
};

// The part of the reader that does not depend on the record type: lines, header, splitting of rows.
class PSVReaderWriterBase {
public:
    PSVReaderWriterBase();
    virtual ~PSVReaderWriterBase();
    PSVReaderWriterBase(const PSVReaderWriterBase&) = delete;
    PSVReaderWriterBase& operator=(const PSVReaderWriterBase&) = delete;

    void AddPostHeaderHook(std::function<bool(const PSVHeader&)> hook) { m_hooks.push_back(std::move(hook)); }
    void SetName(std::string name) { m_name = std::move(name); }
    const PSVHeader& GetHeader() const { return m_header; }

    virtual bool BindColumns() = 0;

protected:
    struct Cell {
        const char* text = nullptr;
        uint32_t length = 0;
    };

    // Reads every line of the stream; row gets each non-blank line and answers as ParseRow does.
    bool ReadLines(std::istream& in, const std::function<uint32_t(const char* line)>& row);
    // 0: a data row, now split into m_cells; 1: consumed (header, comment, key line); 2: failure.
    uint32_t ProcessLine(const char* line);
    bool RunHooksOnce();
    void AllocateCells();

    PSVHeader m_header;
    std::string m_name = "(unknown)";
    uint32_t m_lineCount = 0;
    std::unique_ptr<Cell[]> m_cells;
    std::list<std::function<bool(const PSVHeader&)>> m_hooks;
    bool m_hooksRun = false;
    uint32_t m_rowCount = 0;
};

}  // namespace internal
}  // namespace cavo

#include "cavo/psvloadstore.h"

namespace cavo {

// Reads one table into records of type Entry. One reader reads one table; not thread-safe.
template <class Entry>
class PSVReaderWriter : public internal::PSVReaderWriterBase {
public:
    using FieldBase = internal::PSVFieldBase<Entry>;

    // A binding of the member's kind, default value the kind's empty value.
    template <class T>
    void AddField(const char* name, T Entry::*member, uint32_t flags) {
        m_fields.push_back(std::make_unique<internal::PSVField<Entry, T>>(name, flags, member, T{}));
    }
    void AddField(std::unique_ptr<FieldBase> field) { m_fields.push_back(std::move(field)); }

    // Appends one record per data row to the table.
    template <class Container>
    bool Read(std::istream& in, SimpleManifest<Entry, Container>& table) {
        return Read(in, [&table](Entry&& entry) { table.AppendEntry(std::move(entry)); });
    }

    bool Read(std::istream& in, const std::function<void(Entry&&)>& sink) {
        return Read(in, nullptr, [&sink](Entry&& entry) {
            sink(std::move(entry));
            return true;
        });
    }

    // prepare (may be empty) sees each fresh record before its row loads; a false sink refuses the row.
    bool Read(std::istream& in, const std::function<void(Entry&)>& prepare,
              const std::function<bool(Entry&&)>& sink) {
        return ReadLines(in, [this, &prepare, &sink](const char* line) {
            Entry entry{};
            if (prepare) prepare(entry);
            const uint32_t result = ParseRow(line, entry);
            if (result == 0 && !sink(std::move(entry))) return 2u;
            return result;
        });
    }

    uint32_t ParseRow(const char* line, Entry& entry) {
        const uint32_t processed = ProcessLine(line);
        if (processed != 0) return processed;
        if (!RunHooksOnce()) return 2;
        ++m_rowCount;
        const uint32_t numColumns = m_header.GetNumColumns();
        for (auto& field : m_fields) {
            FieldBase& f = *field;
            if (f.index >= 0) {
                if (!CAVO_CHECK(f.index >= 0 && static_cast<unsigned>(f.index) < m_header.GetNumColumns())) {
                    return 2;
                }
                const PSVHeader::Column& column = m_header.GetColumn(static_cast<uint32_t>(f.index));
                const Cell& cell = m_cells[f.index];
                if (cell.length == 0 && (f.flags & PSV_FIELD_REQUIRED) != 0) {
                    CAVO_LOG(LOG_ERROR, "PSVReaderWriter",
                             "in PSV file '%s', line %d: missing data for column '%s' (index %d)",
                             m_name.c_str(), static_cast<int>(m_lineCount), f.name.c_str(), f.index);
                    return 2;
                }
                if (!f.Load(cell.text, cell.length, column, entry)) {
                    CAVO_LOG(LOG_ERROR, "PSVReaderWriter",
                             "in PSV file '%s', line %d: bad data for column '%s' (index %d)", m_name.c_str(),
                             static_cast<int>(m_lineCount), f.name.c_str(), f.index);
                    return 2;
                }
            } else if ((f.flags & PSV_FIELD_NO_DEFAULT) == 0) {
                const PSVHeader::Column column{f.name.c_str(), PSV_COLUMN_STRING, numColumns, 0};
                if (!f.Load("", 0, column, entry)) {
                    CAVO_LOG(LOG_FATAL, "PSVReaderWriter", "default initialization failed for field '%s'",
                             f.name.c_str());
                    CAVO_CHECK(!"PSV field initialization failed");
                    return 2;
                }
            }
        }
        return 0;
    }

    bool BindColumns() override {
        for (uint32_t i = 0; i < m_header.GetNumColumns(); ++i) {
            const PSVHeader::Column& column = m_header.GetColumn(i);
            for (auto& field : m_fields) {
                if (field->index >= 0 || field->name != column.name) continue;
                if (!field->AcceptsColumn(column)) {
                    CAVO_LOG(LOG_ERROR, "PSVReaderWriter", "in PSV file '%s': incorrect type for column '%s'",
                             m_name.c_str(), column.name);
                    return false;
                }
                field->index = static_cast<int32_t>(column.index);
                break;
            }
        }
        for (auto& field : m_fields) {
            if (field->index < 0 && (field->flags & (PSV_FIELD_REQUIRED | PSV_FIELD_COLUMN_REQUIRED)) != 0) {
                CAVO_LOG(LOG_ERROR, "PSVReaderWriter", "in PSV file '%s': missing required column '%s'",
                         m_name.c_str(), field->name.c_str());
                return false;
            }
        }
        std::stable_sort(m_fields.begin(), m_fields.end(), [](const auto& a, const auto& b) {
            const uint32_t ia = a->index < 0 ? UINT32_MAX : static_cast<uint32_t>(a->index);
            const uint32_t ib = b->index < 0 ? UINT32_MAX : static_cast<uint32_t>(b->index);
            return ia < ib;
        });
        AllocateCells();
        return true;
    }

    const std::vector<std::unique_ptr<FieldBase>>& GetFields() const { return m_fields; }
    uint32_t GetRowCount() const { return m_rowCount; }

private:
    std::vector<std::unique_ptr<FieldBase>> m_fields;
};

}  // namespace cavo
