/*
 * Reads pipe-separated text one line at a time and splits each data row into cells that point into
 * the caller's line. ReadLines skips blank lines and hands the rest to a callback, stopping at
 * code 2. ProcessLine returns 0 for a data row, 1 for a header line and 2 for an error. The first
 * line processed must be a header, because its column count decides how later rows are split.
 */
#include "cavo/psvreaderwriter.h"

#include "vtl/util.h"

namespace cavo::internal {

namespace {

bool IsSpaceChar(char c) { return vtl::IsSpace(static_cast<unsigned char>(c)); }

bool IsBlank(const std::string& line) {
    for (char c : line) {
        if (!IsSpaceChar(c)) return false;
    }
    return true;
}

}  // namespace

PSVReaderWriterBase::PSVReaderWriterBase() = default;
PSVReaderWriterBase::~PSVReaderWriterBase() = default;

bool PSVReaderWriterBase::ReadLines(std::istream& in, const std::function<uint32_t(const char* line)>& row) {
    m_header.Reset();
    std::string line;
    while (std::getline(in, line)) {
        if (IsBlank(line)) continue;
        if (row(line.c_str()) == 2) return false;
    }
    return RunHooksOnce();
}

uint32_t PSVReaderWriterBase::ProcessLine(const char* line) {
    ++m_lineCount;
    if (m_header.GetNumColumns() == 0) {
        if (!m_header.ParseLine(line)) return 2;
        return BindColumns() ? 1 : 2;
    }
    if (line[0] == '#') return m_header.ParseLine(line) ? 1 : 2;

    const uint32_t numColumns = m_header.GetNumColumns();
    const char* p = line;
    while (*p != '\0' && IsSpaceChar(*p)) ++p;
    for (uint32_t i = 0; i < numColumns; ++i) {
        const char* begin = p;
        while (*p != '\0' && *p != '|') ++p;
        const char* end = p;
        while (end > begin && IsSpaceChar(end[-1])) --end;
        // The cell is a trimmed view into line, not a copy, so it holds only while line is
        // unchanged. The row "a | b" gives the cells "a" and "b"; an empty field gives length 0.
        m_cells[i] = Cell{begin, static_cast<uint32_t>(end - begin)};
        const bool last = i + 1 == numColumns;
        if (*p == '\0' && !last) {
            CAVO_LOG(LOG_ERROR, "PSVReaderWriter", "missing columns in PSV file '%s', line %d",
                     m_name.c_str(), static_cast<int>(m_lineCount));
            return 2;
        }
        if (*p == '|' && last) {
            CAVO_LOG(LOG_ERROR, "PSVReaderWriter", "too many columns in PSV file '%s', line %d",
                     m_name.c_str(), static_cast<int>(m_lineCount));
            return 2;
        }
        if (*p == '|') {
            ++p;
            while (*p != '\0' && IsSpaceChar(*p)) ++p;
        }
    }
    return 0;
}

bool PSVReaderWriterBase::RunHooksOnce() {
    if (m_hooksRun) return true;
    m_hooksRun = true;
    for (auto& hook : m_hooks) {
        if (!hook(m_header)) {
            CAVO_LOG(LOG_ERROR, "PSVReaderWriter", "post header hook failed");
            return false;
        }
    }
    return true;
}

// ProcessLine fills one cell per header column, so the header must be parsed before this runs.
void PSVReaderWriterBase::AllocateCells() { m_cells = std::make_unique<Cell[]>(m_header.GetNumColumns()); }

}  // namespace cavo::internal
