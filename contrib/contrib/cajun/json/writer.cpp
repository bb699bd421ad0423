#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace json {

namespace {

const std::string kLineBreak = "\n";

}  // namespace

void Writer::Visit(const Null&) { m_out->append("null"); }

void Writer::Visit(const Boolean& value) { m_out->append(value.Value() ? "true" : "false"); }

void Writer::Visit(const String& value) { WriteString(value.Value()); }

// Fixed notation with six decimals, formatted without regard to the process locale. A magnitude whose
// fixed text would not fit the 32-byte buffer is written in exponent form, which reads back exactly;
// infinities become an exponent beyond the double range (read back as infinity), and not-a-number,
// which has no number form, becomes null.
void Writer::Visit(const Number& value) {
    double v = value.Value();
    if (std::isnan(v)) {
        m_out->append("null");
        return;
    }
    if (std::isinf(v)) {
        m_out->append(v < 0 ? "-1e999" : "1e999");
        return;
    }
    char buffer[32];  // at most 31 characters and room for a terminator, as before
    std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer - 1, v, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        result = std::to_chars(buffer, buffer + sizeof buffer - 1, v, std::chars_format::scientific);
    m_out->append(buffer, result.ptr);
}

void Writer::Visit(const Object& value) {
    if (value.Empty()) {
        m_out->append("{}");
        return;
    }
    m_out->append("{").append(kLineBreak);
    ++m_tabDepth;
    for (Object::const_iterator it = value.begin(); it != value.end();) {
        WriteTabs();
        WriteString(it->name);
        m_out->append(" : ");
        it->element.Accept(*this);
        if (++it != value.end()) m_out->append(",");
        m_out->append(kLineBreak);
    }
    --m_tabDepth;
    WriteTabs();
    m_out->append("}");
}

void Writer::Visit(const Array& value) {
    if (value.Empty()) {
        m_out->append("[]");
        return;
    }
    m_out->append("[").append(kLineBreak);
    ++m_tabDepth;
    for (Array::const_iterator it = value.begin(); it != value.end();) {
        WriteTabs();
        it->Accept(*this);
        if (++it != value.end()) m_out->append(",");
        m_out->append(kLineBreak);
    }
    --m_tabDepth;
    WriteTabs();
    m_out->append("]");
}

void Writer::WriteString(const std::string& value) {
    m_out->push_back('"');
    for (char c : value) {
        switch (c) {
            case '\b':
                m_out->append("\\b");
                break;
            case '\t':
                m_out->append("\\t");
                break;
            case '\n':
                m_out->append("\\n");
                break;
            case '\f':
                m_out->append("\\f");
                break;
            case '\r':
                m_out->append("\\r");
                break;
            case '"':
                m_out->append("\\\"");
                break;
            case '\\':
                m_out->append("\\\\");
                break;
            default:
                m_out->push_back(c);
        }
    }
    m_out->push_back('"');
}

void Writer::WriteTabs() { m_out->append(static_cast<size_t>(m_tabDepth), '\t'); }

}  // namespace json
