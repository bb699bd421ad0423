// Our reader and writer against python3's json on documents inside our dialect.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "testkit/testkit.h"

namespace {

// The same flattened form as json_corpus.py: pre-order, one line per value or member name.
class Flattener : public json::ConstVisitor {
public:
    std::vector<std::string> lines;

    void Visit(const json::Null&) override { lines.push_back("Z"); }
    void Visit(const json::Boolean& v) override { lines.push_back(v.Value() ? "T" : "F"); }
    void Visit(const json::String& v) override { lines.push_back("S" + Hex(v.Value())); }
    void Visit(const json::Number& v) override {
        char text[64];
        // 17 significant digits tell any two different doubles apart, so a rounding difference in
        // reading shows up as a different line.
        snprintf(text, sizeof text, "N%.17g", v.Value());
        lines.push_back(text);
    }
    // The count comes before the contents, which keeps nesting unambiguous without end marks:
    // {"a":[true]} gives O1, K61, A1, T.
    void Visit(const json::Object& v) override {
        lines.push_back("O" + std::to_string(v.Size()));
        for (const json::Object::Member& m : v) {
            lines.push_back("K" + Hex(m.name));
            m.element.Accept(*this);
        }
    }
    void Visit(const json::Array& v) override {
        lines.push_back("A" + std::to_string(v.Size()));
        for (const json::UnknownElement& e : v) e.Accept(*this);
    }

private:
    // Hex keeps a newline inside a string from splitting its line. The bytes are taken as unsigned
    // so that those from 0x80 up do not give a negative index.
    static std::string Hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        return out;
    }
};

// Puts newlines between lines and none after the last, so the .flat file must not end in one
// either.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The script writes the documents and their expected flat forms. Each one is read and compared,
// then written back as .ours, and a second script run gives the verdict on the results.
TEST(JsonDifferential, ReadsAndWritesLikePython) {
    const int kDocuments = 300;
    const std::string script = std::string(VORN_TEST_DIR) + "/tests/json_corpus.py";
    testkit::TempDir dir;
    testkit::CommandResult made =
        testkit::Run({VORN_PYTHON, script, "generate", dir.Path(), std::to_string(kDocuments), "4"});
    // Fatal, because the loop reads the files this run creates.
    ASSERT_EQ(made.status, 0) << made.output;

    for (int n = 0; n < kDocuments; ++n) {
        const std::string base = dir / std::to_string(n);
        SCOPED_TRACE(base + ".json");
        json::Object object;
        ASSERT_NO_THROW(json::Reader::Read(object, testkit::ReadFile(base + ".json")));
        Flattener flat;
        flat.Visit(object);
        EXPECT_EQ(Joined(flat.lines), testkit::ReadFile(base + ".flat"));

        std::string written;
        json::Writer writer(written);
        writer.Write_i(object);
        testkit::WriteFile(base + ".ours", written);
    }
    // Comes after the loop, once every document has its .ours file.
    testkit::CommandResult checked =
        testkit::Run({VORN_PYTHON, script, "check", dir.Path(), std::to_string(kDocuments)});
    EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
