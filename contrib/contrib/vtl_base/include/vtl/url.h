// vtl::URL: the URL value of the downloader and its users. It splits a URL into its parts, keeps them in one
// private buffer (inline up to 128 characters), validates what it parses and percent-encodes when it formats.
//
// Stored parts are decoded, except escapes whose character would change the meaning of the formatted text
// (delimiters such as '=', '&', '/' and '%' itself): those stay escaped, in lower case, so that
// Parse -> Format -> Parse gives back the same parts. "%00" anywhere makes the text invalid.
//
//   web://host1:8080/a/b?x=1#f   scheme "web", host "host1", port 8080, path "a/b", query "x=1", fragment "f"
//   web://h/a%41%2fb             path "aA%2fb"
//   host1:80/x                   host "host1", port 80, path "x" (a host and port without scheme)
//   file:///tmp/x                host "", path "tmp/x"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vtl {

class URL {
public:
    // Part masks for Format and for copying parts.
    static constexpr uint32_t SCHEME = 0x01;
    static constexpr uint32_t USERINFO = 0x02;
    static constexpr uint32_t HOST = 0x04;
    static constexpr uint32_t PORT = 0x08;
    static constexpr uint32_t PATH = 0x10;
    static constexpr uint32_t QUERY = 0x20;
    static constexpr uint32_t FRAGMENT = 0x40;
    static constexpr uint32_t ALL = 0x7f;
    // Without SCHEME but with HOST/PORT: no "//" before the authority (the form of a Host header).
    static constexpr uint32_t NO_AUTHORITY_SLASHES = 0x100;
    // What logs and statistics files may show: everything but the user information.
    static constexpr uint32_t LOG_PARTS = ALL & ~USERINFO;

    URL() noexcept = default;
    URL(const char* text) { Parse(text); }
    URL(const std::string& text) { Parse(text.c_str()); }
    // From parts taken as they stand (neither validated nor decoded); any may be null, port 0 for none.
    URL(const char* scheme, const char* userinfo, const char* host, uint32_t port, const char* path,
        const char* query, const char* fragment);
    // The parts of other selected by mask (bits outside ALL are ignored).
    URL(const URL& other, uint32_t mask);

    URL(const URL& other) { CopyFrom(other); }
    URL(URL&& other) noexcept { MoveFrom(other); }
    URL& operator=(const URL& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }
    URL& operator=(URL&& other) noexcept {
        if (this != &other) MoveFrom(other);
        return *this;
    }
    ~URL() = default;

    // A URL is valid once built or parsed without error; a failed parse or merge leaves it empty (invalid).
    bool IsValid() const noexcept { return m_buffer != nullptr; }
    void Reset() noexcept;
    void Parse(const char* text);

    // Writes the selected parts (at most size characters, the NUL only when it fits) and returns the length
    // of the whole text. buffer may be null with size 0 to measure.
    size_t Format(char* buffer, size_t size, uint32_t mask) const;
    std::string ToString() const { return ToString(ALL); }
    std::string ToString(uint32_t mask) const;
    // The text for logs and statistics files: never the user information.
    std::string ToLogString() const { return ToString(LOG_PARTS); }

    // Appends a path segment (leading '/' dropped) with one '/' between. Nothing for a null or empty segment
    // or an invalid URL.
    URL& AppendPath(const char* segment);
    // Fills the parts this URL lacks from other and joins paths and queries. Conflicting parts, or an invalid
    // URL on either side, leave this URL invalid.
    URL& Merge(const URL& other);

    // The first query item named key: its leading decimal digits (0 when none) go to *value.
    bool GetQueryParameter(const char* key, uint32_t* value) const;

    // A URL with only a path: leading '/' dropped, the rest taken as it stands.
    static URL FromPath(const char* path);

    bool operator==(const URL& other) const noexcept;

    // Parts, null when absent. The path has no leading '/', the query no '?', the fragment no '#'.
    const char* GetScheme() const noexcept { return m_scheme; }
    const char* GetUserInfo() const noexcept { return m_userinfo; }
    const char* GetHost() const noexcept { return m_host; }
    uint32_t GetPort() const noexcept { return m_port; }
    const char* GetPath() const noexcept { return m_path; }
    const char* GetQuery() const noexcept { return m_query; }
    const char* GetFragment() const noexcept { return m_fragment; }

    static constexpr size_t kInlineSize = 128;

    struct Piece;

private:
    void Assign(const Piece* pieces, uint32_t port);
    void CopyFrom(const URL& other);
    void MoveFrom(URL& other) noexcept;
    bool HasOwnBuffer(const URL& other) const noexcept;

    const char* m_buffer = nullptr;  // m_inline, m_heap or null
    char m_inline[kInlineSize];
    std::unique_ptr<char[]> m_heap;
    uint32_t m_heapSize = 0;
    const char* m_scheme = nullptr;
    const char* m_userinfo = nullptr;
    const char* m_host = nullptr;
    uint32_t m_port = 0;
    const char* m_path = nullptr;
    const char* m_query = nullptr;
    const char* m_fragment = nullptr;
};

// A copy of url with segment appended to its path.
URL AppendURLPath(const URL& url, const char* segment);
// A copy of base merged with other (a server URL and a download path make a request URL).
URL MergeURL(const URL& base, const URL& other);

}  // namespace vtl
