// Writes a json::Object as indented text: tabs, line feeds, " : " after each name, numbers as "%f".
// One writer per output string, used by one thread.
#pragma once

#include <string>

#include "json/elements.h"

namespace json {

class Writer : public ConstVisitor {
public:
    // Appends to out, which the writer does not own.
    explicit Writer(std::string& out) : m_out(&out) {}

    // Appends the text of object, without a line break after the closing brace.
    void Write_i(const Object& object) { Visit(object); }

    void Visit(const Null& value) override;
    void Visit(const Boolean& value) override;
    void Visit(const String& value) override;
    void Visit(const Number& value) override;
    void Visit(const Object& value) override;
    void Visit(const Array& value) override;

private:
    void WriteString(const std::string& value);
    void WriteTabs();

    std::string* m_out;
    int m_tabDepth = 0;
};

}  // namespace json
