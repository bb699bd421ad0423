// Reads a text whose top level is one JSON object. Malformed text throws a json::Exception whose message
// is a fixed text followed by the offending token or character. Strings take no \u escapes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "json/elements.h"

namespace json {

class Reader {
public:
    // Nesting deeper than this fails with a ParseException instead of exhausting the stack.
    static constexpr unsigned kMaxDepth = 512;

    struct Location {
        uint32_t m_nLine = 0;        // from 0
        uint32_t m_nLineOffset = 0;  // bytes from the start of the line
        uint32_t m_nDocOffset = 0;   // bytes from the start of the text
    };

    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& locError)
            : Exception(message), m_locError(locError) {}
        Location m_locError;
    };

    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& locTokenBegin, const Location& locTokenEnd)
            : Exception(message), m_locTokenBegin(locTokenBegin), m_locTokenEnd(locTokenEnd) {}
        Location m_locTokenBegin;
        Location m_locTokenEnd;
    };

    // Adds the members of the object in text to object. Throws ScanException or ParseException; the object
    // may then hold the members read before the failure.
    static void Read(Object& object, const std::string& text);

    enum TokenType {
        TOKEN_OBJECT_BEGIN,
        TOKEN_OBJECT_END,
        TOKEN_ARRAY_BEGIN,
        TOKEN_ARRAY_END,
        TOKEN_NEXT_ELEMENT,
        TOKEN_MEMBER_ASSIGN,
        TOKEN_STRING,
        TOKEN_NUMBER,
        TOKEN_BOOLEAN,
        TOKEN_NULL,
    };

    struct Token {
        TokenType nType = TOKEN_NULL;
        std::string sValue;
        Location locBegin;
        Location locEnd;
    };
    typedef std::deque<Token> Tokens;  // grows without copying what it holds

private:
    class InputStream;
    class TokenStream;

    Reader() = default;

    void Scan(Tokens& tokens, InputStream& input);
    void EatWhiteSpace(InputStream& input);
    void MatchExpectedString(InputStream& input, const std::string& expected);
    std::string MatchString(InputStream& input);
    std::string MatchNumber(InputStream& input);

    void Parse(UnknownElement& element, TokenStream& tokens);
    void Parse(Object& object, TokenStream& tokens);
    void Parse(Array& array, TokenStream& tokens);
    void Parse(String& string, TokenStream& tokens);
    void Parse(Number& number, TokenStream& tokens);
    void Parse(Boolean& boolean, TokenStream& tokens);
    void Parse(Null& null, TokenStream& tokens);
    Token MatchExpectedToken(TokenType type, TokenStream& tokens);

    unsigned m_depth = 0;
};

}  // namespace json
