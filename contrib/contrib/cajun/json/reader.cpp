/*
 * Turns text into a tree of values in two passes. Scan first splits the whole text into a deque of
 * tokens, so a bad character or literal anywhere throws before the caller's object changes. The
 * Parse overloads then take tokens from the front by recursive descent: the one for UnknownElement
 * looks at the next token and picks the overload for its kind, and the container overloads call
 * back into it for their contents. Values are built in place inside their parent, and m_depth is
 * shared by all nested containers of one read.
 */
#include "json/reader.h"

#include <locale.h>

#include <cstdlib>
#include <string_view>
#include <unordered_set>

namespace json {

// A cursor over the text that also tracks line and column for error messages. It holds the text by
// reference, and Peek and Get do not check the bounds, so callers test EOS first.
class Reader::InputStream {
public:
    explicit InputStream(const std::string& text) : m_text(text) {}

    bool EOS() const { return m_position >= m_text.size(); }
    char Peek() const { return m_text[m_position]; }
    char Get() {
        char c = m_text[m_position++];
        ++m_location.m_nDocOffset;
        if (c == '\n') {
            ++m_location.m_nLine;
            m_location.m_nLineOffset = 0;
        } else {
            ++m_location.m_nLineOffset;
        }
        return c;
    }
    const Location& GetLocation() const { return m_location; }

private:
    const std::string& m_text;
    size_t m_position = 0;  // apart from the 32-bit location, so texts beyond 4 GiB still end
    Location m_location;
};

// Hands the tokens out in order and lets go of each one as it is taken, so the tokens and the values
// made from them are not all held at once.
class Reader::TokenStream {
public:
    explicit TokenStream(Tokens& tokens) : m_Tokens(tokens) {}

    bool EOS() const { return m_Tokens.empty(); }
    // The reference is good only until Get, which pops the token it refers to.
    const Token& Peek() const { return m_Tokens.front(); }
    Token Get() {
        Token token = std::move(m_Tokens.front());
        m_Tokens.pop_front();
        return token;
    }

private:
    Tokens& m_Tokens;
};

namespace {

// Numbers are read in the "C" locale whatever the process locale is.
locale_t ClassicLocale() {
    // Created once on first use and kept for the life of the process. Under a locale with a
    // decimal comma, a plain strtod would stop at the point in "1.5" and the number would be
    // rejected.
    static locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return classic;
}

// Only collects characters that may occur in a number, in any order. Text such as 1-2 becomes one
// token here and is rejected later by the Number overload of Parse.
bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

}  // namespace

void Reader::Read(Object& object, const std::string& text) {
    Reader reader;
    Tokens tokens;
    InputStream input(text);
    reader.Scan(tokens, input);

    TokenStream stream(tokens);
    reader.Parse(object, stream);
    // The object must be the whole text. For "{} 1" the parse stops after the closing brace and
    // the leftover 1 is reported.
    if (!stream.EOS()) {
        const Token& token = stream.Peek();
        throw ParseException("Expected End of token stream; found " + token.sValue, token.locBegin,
                             token.locEnd);
    }
}

void Reader::Scan(Tokens& tokens, InputStream& input) {
    // White space goes first, then the end test, so trailing blanks do not start a token.
    while (EatWhiteSpace(input), !input.EOS()) {
        Token token;
        token.locBegin = input.GetLocation();
        char c = input.Peek();
        switch (c) {
            case '{':
                token.nType = TOKEN_OBJECT_BEGIN;
                break;
            case '}':
                token.nType = TOKEN_OBJECT_END;
                break;
            case '[':
                token.nType = TOKEN_ARRAY_BEGIN;
                break;
            case ']':
                token.nType = TOKEN_ARRAY_END;
                break;
            case ',':
                token.nType = TOKEN_NEXT_ELEMENT;
                break;
            case ':':
                token.nType = TOKEN_MEMBER_ASSIGN;
                break;
            case '"':
                token.nType = TOKEN_STRING;
                token.sValue = MatchString(input);
                break;
            // The first letter alone chooses the literal; the match after the switch checks the
            // rest, so "tru" throws there.
            case 't':
                token.nType = TOKEN_BOOLEAN;
                token.sValue = "true";
                break;
            case 'f':
                token.nType = TOKEN_BOOLEAN;
                token.sValue = "false";
                break;
            case 'n':
                token.nType = TOKEN_NULL;
                token.sValue = "null";
                break;
            default:
                // A number starts with a minus or a digit, so a leading plus or point ends in the
                // exception below.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    token.nType = TOKEN_NUMBER;
                    token.sValue = MatchNumber(input);
                    break;
                }
                throw ScanException(std::string("Unexpected character in stream: ") + c, input.GetLocation());
        }
        // Depends on the order of TokenType: the punctuation kinds come first and end with
        // TOKEN_MEMBER_ASSIGN. Their character was only peeked at, so it is consumed here, while
        // strings and numbers have already consumed theirs.
        if (token.nType <= TOKEN_MEMBER_ASSIGN) {
            token.sValue.assign(1, c);
            MatchExpectedString(input, token.sValue);
        } else if (token.nType == TOKEN_BOOLEAN || token.nType == TOKEN_NULL) {
            MatchExpectedString(input, token.sValue);
        }
        token.locEnd = input.GetLocation();
        tokens.push_back(std::move(token));
    }
}

void Reader::EatWhiteSpace(InputStream& input) {
    while (!input.EOS()) {
        char c = input.Peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
        input.Get();
    }
}

// Consumes while comparing, so on a mismatch the reported location lies just past the offending
// character.
void Reader::MatchExpectedString(InputStream& input, const std::string& expected) {
    for (char c : expected)
        if (input.EOS() || input.Get() != c)
            throw ScanException("Expected string: " + expected, input.GetLocation());
}

std::string Reader::MatchString(InputStream& input) {
    MatchExpectedString(input, "\"");
    std::string value;
    // Bytes are copied as they are, raw newlines included. An escaped quote is consumed together
    // with its backslash and so does not end the loop. A backslash as the very last byte is kept
    // as a plain character, and the closing quote match then throws.
    while (!input.EOS() && input.Peek() != '"') {
        char c = input.Get();
        if (c == '\\' && !input.EOS()) {
            char e = input.Get();
            switch (e) {
                case '/':
                case '\\':
                case '"':
                    c = e;
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                default:
                    throw ScanException(std::string("Unrecognized escape sequence found in string: \\") + e,
                                        input.GetLocation());
            }
        }
        value.push_back(c);
    }
    MatchExpectedString(input, "\"");
    return value;
}

std::string Reader::MatchNumber(InputStream& input) {
    std::string value;
    while (!input.EOS() && IsNumberChar(input.Peek())) value.push_back(input.Get());
    return value;
}

// Checks the kind before taking the token, so a failure leaves it in the stream. At the end there
// is no token to point to, and the exception carries zero locations.
Reader::Token Reader::MatchExpectedToken(TokenType type, TokenStream& tokens) {
    if (tokens.EOS()) throw ParseException("Unexpected End of token stream", Location(), Location());
    const Token& token = tokens.Peek();
    if (token.nType != type)
        throw ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
    return tokens.Get();
}

// Only peeks; the chosen overload consumes the token. ConvertTo first makes the element an empty
// value of the right kind. A closing bracket or comma where a value belongs, as after the comma in
// [1,], reaches the default case.
void Reader::Parse(UnknownElement& element, TokenStream& tokens) {
    if (tokens.EOS()) throw ParseException("Unexpected end of token stream", Location(), Location());
    const Token& token = tokens.Peek();
    switch (token.nType) {
        case TOKEN_OBJECT_BEGIN:
            Parse(element.ConvertTo<Object>(), tokens);
            break;
        case TOKEN_ARRAY_BEGIN:
            Parse(element.ConvertTo<Array>(), tokens);
            break;
        case TOKEN_STRING:
            Parse(element.ConvertTo<String>(), tokens);
            break;
        case TOKEN_NUMBER:
            Parse(element.ConvertTo<Number>(), tokens);
            break;
        case TOKEN_BOOLEAN:
            Parse(element.ConvertTo<Boolean>(), tokens);
            break;
        case TOKEN_NULL:
            Parse(element.ConvertTo<Null>(), tokens);
            break;
        default:
            throw ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
    }
}

namespace {

// Counts one level of nesting for the life of a container's parse.
class DepthGuard {
public:
    DepthGuard(unsigned& depth, const Reader::Token& token) : m_depth(depth) {
        if (++m_depth > Reader::kMaxDepth) {
            // The destructor does not run when the constructor throws, so the increment is undone
            // by hand. The outermost object is level 1; level 512 passes and level 513 throws.
            --m_depth;
            throw Reader::ParseException("Nesting too deep: " + token.sValue, token.locBegin, token.locEnd);
        }
    }
    ~DepthGuard() { --m_depth; }

private:
    unsigned& m_depth;
};

// Finds duplicate member names: by the object's own linear search while it is small, by a hash set of
// its names once it is large, so that hostile text with many members does not take quadratic time.
class MemberNames {
public:
    bool Contains(const Object& object, const std::string& name) {
        // With 31 members the list is searched; from 32 on the set is used, filled on its first
        // use from the names already in the object, including those it held before the parse. An
        // empty set therefore means not yet built.
        if (object.Size() < kLinearLimit) return object.Find(name) != object.end();
        if (m_names.empty())
            for (const Object::Member& member : object) m_names.insert(member.name);
        return m_names.count(name) != 0;
    }
    // name lives in a list node of the object, which never moves.
    void Add(const std::string& name) {
        if (!m_names.empty()) m_names.insert(name);
    }

private:
    static constexpr size_t kLinearLimit = 32;
    std::unordered_set<std::string_view> m_names;
};

}  // namespace

void Reader::Parse(Object& object, TokenStream& tokens) {
    DepthGuard guard(m_depth, MatchExpectedToken(TOKEN_OBJECT_BEGIN, tokens));
    MemberNames names;
    // Running out of tokens also ends the loop, and the closing match then reports the missing
    // brace.
    bool more = !tokens.EOS() && tokens.Peek().nType != TOKEN_OBJECT_END;
    while (more) {
        Token name = MatchExpectedToken(TOKEN_STRING, tokens);
        Object::Member member;
        member.name = std::move(name.sValue);
        MatchExpectedToken(TOKEN_MEMBER_ASSIGN, tokens);
        Parse(member.element, tokens);
        // Tested after the value is parsed, so an error inside the value is reported first. In
        // {"a":1,"a":2} the second member is dropped and the exception points at the second name.
        if (names.Contains(object, member.name))
            throw ParseException("Duplicate object member token: " + member.name, name.locBegin, name.locEnd);
        // The set stores views, so it must get the name inside the new list node; member has been
        // moved from and dies with this pass.
        names.Add(object.Append(std::move(member))->name);
        more = !tokens.EOS() && tokens.Peek().nType == TOKEN_NEXT_ELEMENT;
        if (more) MatchExpectedToken(TOKEN_NEXT_ELEMENT, tokens);
    }
    MatchExpectedToken(TOKEN_OBJECT_END, tokens);
}

void Reader::Parse(Array& array, TokenStream& tokens) {
    DepthGuard guard(m_depth, MatchExpectedToken(TOKEN_ARRAY_BEGIN, tokens));
    bool more = !tokens.EOS() && tokens.Peek().nType != TOKEN_ARRAY_END;
    while (more) {
        // A null is appended first and then filled in place, so a failure inside it leaves a
        // partial element in the array.
        Parse(*array.Insert(UnknownElement()), tokens);
        more = !tokens.EOS() && tokens.Peek().nType == TOKEN_NEXT_ELEMENT;
        if (more) MatchExpectedToken(TOKEN_NEXT_ELEMENT, tokens);
    }
    MatchExpectedToken(TOKEN_ARRAY_END, tokens);
}

void Reader::Parse(String& string, TokenStream& tokens) {
    string = MatchExpectedToken(TOKEN_STRING, tokens).sValue;
}

void Reader::Parse(Number& number, TokenStream& tokens) {
    const Token token = MatchExpectedToken(TOKEN_NUMBER, tokens);
    const std::string& text = token.sValue;
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, ClassicLocale());
    // strtod_l stops at the first character it cannot use, so the whole token must have been
    // consumed. For 1-2 it stops at the minus, and for a lone minus it converts nothing; both
    // throw.
    if (end != text.c_str() + text.size())
        throw ParseException("Unexpected character in NUMBER token: " + text, token.locBegin, token.locEnd);
    number = value;
}

void Reader::Parse(Boolean& boolean, TokenStream& tokens) {
    // Scan stores only "true" or "false" for this kind, so one comparison decides.
    boolean = MatchExpectedToken(TOKEN_BOOLEAN, tokens).sValue == "true";
}

// ConvertTo has already made the element null, so only the token is left to take.
void Reader::Parse(Null&, TokenStream& tokens) { MatchExpectedToken(TOKEN_NULL, tokens); }

}  // namespace json
