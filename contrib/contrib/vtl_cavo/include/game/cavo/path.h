// Names of files inside a file tree: a parsed sequence of components, each up to 63 bytes of any value,
// each followed by a separator ('/', ':' or none for the last). Text forms escape bytes outside printable
// ASCII and the characters ':', '/', '#' as '#'-delimited hex runs:
//   "a/b"      => {"a" '/', "b"}            "x#3a#y" => {"x:y"}       "/" => {"" '/'} (the root)
//   "a//b"     => {"a" '/', "b"} ("a/b")    "C:x"    => {"C" ':', "x"}
//   "C:/x", "a/:b", a component of 64 bytes => invalid (text form empty)
// A value type; paths of at most 8 components and 64 bytes of text take no heap memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vtl::diag {
class Formatter;
}

namespace cavo {

// One component by itself, with the separator that follows it.
struct PathComponent {
    static constexpr uint32_t MAX_LENGTH = 63;

    // Longer than MAX_LENGTH is a contract violation: the component is then unusable and a path made from
    // it is invalid.
    PathComponent(const char* text, uint32_t componentLength, uint8_t separator);

    char text[MAX_LENGTH + 1] = {};
    uint32_t length = 0;
    uint8_t separator = 0;
    bool valid = true;
};

class Path {
public:
    enum Separator : uint8_t { SEP_NONE = 0, SEP_SLASH = 1, SEP_COLON = 2 };

    Path() = default;
    explicit Path(const char* text);  // null gives the empty path
    explicit Path(const PathComponent& component);
    Path(const Path& other);
    Path(Path&& other) noexcept;
    Path& operator=(const Path& other);
    Path& operator=(Path&& other) noexcept;
    ~Path() = default;

    // The invalid value: no components, "<invalid>" in its storage.
    static Path Invalid();
    // Whether text[0, length) names something inside the folder it is taken from, never that folder itself
    // or anything above or beside it: components separated by '/' or '\', each neither empty nor "." nor
    // "..", no NUL, no root and no drive. Every name from a build's manifest passes this before it reaches
    // a path:
    //   "a/b", "a\b", "a.b", "..a"        => true
    //   "", ".", "x/..", "a//b", "a/", "/a", "\a", "C:", "C:a", "C:/a", "a\0b" => false
    static bool IsConfinedName(const char* text, size_t length);
    // b appended to a: "x"+"y" => "x/y", "x/"+"/y" => "x/y", "x"+":y" => "x:y", "x:"+"/y" => invalid,
    // ""+"" => "/", "a"+"" => "a/", ""+"b" => "b".
    static Path Join(const Path& a, const Path& b);

    void Clear();

    // Writes the text form, never more than size bytes; when it does not fit it is cut and still
    // terminated (size > 0). Returns the length of the whole text form, so ToString(nullptr, 0) measures.
    uint32_t ToString(char* buffer, uint32_t size) const;
    std::string ToString() const;

    bool IsEmpty() const { return m_numComponents == 0 && m_length == 0; }
    bool IsValid() const { return m_length == 0 || m_numComponents != 0; }
    uint32_t NumComponents() const { return m_numComponents; }
    // The bytes, length and separator of component index (below NumComponents).
    const uint8_t* ComponentData(uint32_t index) const { return Chars() + Descriptors()[index].offset; }
    uint32_t ComponentLength(uint32_t index) const { return Descriptors()[index].length; }
    Separator ComponentSeparator(uint32_t index) const {
        return static_cast<Separator>(Descriptors()[index].separator);
    }

private:
    static constexpr uint32_t kInlineComponents = 8;
    static constexpr uint32_t kInlineChars = 64;

    struct Descriptor {
        uint16_t offset = 0;
        uint8_t length = 0;
        uint8_t separator = SEP_NONE;
    };

    void Parse(const char* text);
    // Sizes both storages for the given counts, inline or on the heap; the contents are undefined.
    void Reserve(uint32_t components, uint32_t length);
    void MakeInvalid();

    Descriptor* Descriptors() { return m_heapDescriptors ? m_heapDescriptors.get() : m_inlineDescriptors; }
    const Descriptor* Descriptors() const {
        return m_heapDescriptors ? m_heapDescriptors.get() : m_inlineDescriptors;
    }
    uint8_t* Chars() { return m_heapChars ? m_heapChars.get() : m_inlineChars; }
    const uint8_t* Chars() const { return m_heapChars ? m_heapChars.get() : m_inlineChars; }

    Descriptor m_inlineDescriptors[kInlineComponents];
    std::unique_ptr<Descriptor[]> m_heapDescriptors;  // only with more than 8 components
    uint8_t m_inlineChars[kInlineChars] = {};
    std::unique_ptr<uint8_t[]> m_heapChars;  // only with more than 64 bytes of storage
    uint16_t m_numComponents = 0;
    uint16_t m_length = 0;
};

// The text form as an argument of a diagnostics line: CAVO_LOG(LOG_ERROR, "X", "bad '%s'", path).
void FormatValue(vtl::diag::Formatter& formatter, const Path& path);

}  // namespace cavo
