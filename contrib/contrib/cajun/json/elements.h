// JSON value model: one polymorphic element holding an object, array, number, string, boolean or null.
// Values are plain owned trees; copies are deep. One thread per value at a time.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace json {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// One value of T, compared by value.
template <typename T>
class TrivialType_T {
public:
    TrivialType_T(const T& value = T()) : m_value(value) {}

    operator T&() { return Value(); }
    operator const T&() const { return Value(); }
    T& Value() { return m_value; }
    const T& Value() const { return m_value; }

    bool operator==(const TrivialType_T& other) const { return m_value == other.m_value; }

private:
    T m_value;
};

typedef TrivialType_T<double> Number;
typedef TrivialType_T<std::string> String;
typedef TrivialType_T<bool> Boolean;

class Null {
public:
    bool operator==(const Null&) const { return true; }
};

class Object;
class Array;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void Visit(Null& value) = 0;
    virtual void Visit(Boolean& value) = 0;
    virtual void Visit(String& value) = 0;
    virtual void Visit(Number& value) = 0;
    virtual void Visit(Object& value) = 0;
    virtual void Visit(Array& value) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const Null& value) = 0;
    virtual void Visit(const Boolean& value) = 0;
    virtual void Visit(const String& value) = 0;
    virtual void Visit(const Number& value) = 0;
    virtual void Visit(const Object& value) = 0;
    virtual void Visit(const Array& value) = 0;
};

// A value of any kind; a default-constructed element is null.
class UnknownElement {
public:
    UnknownElement();
    UnknownElement(const UnknownElement& other);
    UnknownElement(UnknownElement&& other) noexcept;
    UnknownElement(const Object& value);
    UnknownElement(const Array& value);
    UnknownElement(const Number& value);
    UnknownElement(const Boolean& value);
    UnknownElement(const String& value);
    UnknownElement(const Null& value);
    ~UnknownElement();

    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;
    bool operator==(const UnknownElement& other) const;

    void Accept(Visitor& visitor);
    void Accept(ConstVisitor& visitor) const;

    // A reference to the held T; throws json::Exception("Bad cast") when another kind is held.
    template <typename T>
    const T& CastTo() const;

    // A reference to the held T; another kind is first replaced by an empty T. Never throws.
    template <typename T>
    T& ConvertTo();

    template <typename T>
    bool Is() const;

    class Imp;
    template <typename T>
    class Imp_T;
    template <typename T>
    class CastVisitor_T;
    template <typename T>
    class ConstCastVisitor_T;

private:
    std::unique_ptr<Imp> m_pImp;  // empty for null, so null elements cost no allocation
};

class Object {
public:
    struct Member {
        Member(const std::string& nameIn = std::string(), const UnknownElement& elementIn = UnknownElement())
            : name(nameIn), element(elementIn) {}
        bool operator==(const Member& other) const { return name == other.name && element == other.element; }

        std::string name;
        UnknownElement element;
    };

    typedef std::list<Member> Members;
    typedef Members::iterator iterator;
    typedef Members::const_iterator const_iterator;

    iterator begin() { return m_Members.begin(); }
    iterator end() { return m_Members.end(); }
    const_iterator begin() const { return m_Members.begin(); }
    const_iterator end() const { return m_Members.end(); }
    size_t Size() const { return m_Members.size(); }
    bool Empty() const { return m_Members.empty(); }

    // The first member named exactly name, or end().
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Inserts a copy of member before where; throws json::Exception when the name is already present.
    iterator Insert(const Member& member, iterator where);
    iterator Insert(const Member& member) { return Insert(member, end()); }
    iterator Insert(Member&& member, iterator where);

    // The element named name; a null member is appended first when there is none.
    UnknownElement& operator[](const std::string& name);
    // Throws json::Exception when there is no member named name.
    const UnknownElement& operator[](const std::string& name) const;

    bool operator==(const Object& other) const { return m_Members == other.m_Members; }

private:
    friend class Reader;
    // Appends without the duplicate check, for the reader, which checks names itself.
    iterator Append(Member&& member) { return m_Members.insert(m_Members.end(), std::move(member)); }

    Members m_Members;
};

class Array {
public:
    typedef std::deque<UnknownElement> Elements;
    typedef Elements::iterator iterator;
    typedef Elements::const_iterator const_iterator;

    iterator begin() { return m_Elements.begin(); }
    iterator end() { return m_Elements.end(); }
    const_iterator begin() const { return m_Elements.begin(); }
    const_iterator end() const { return m_Elements.end(); }
    size_t Size() const { return m_Elements.size(); }
    bool Empty() const { return m_Elements.empty(); }

    UnknownElement& operator[](size_t index) { return m_Elements.at(index); }
    const UnknownElement& operator[](size_t index) const { return m_Elements.at(index); }

    // Appends a copy of element and returns its position.
    iterator Insert(const UnknownElement& element);

    bool operator==(const Array& other) const { return m_Elements == other.m_Elements; }

private:
    Elements m_Elements;
};

class UnknownElement::Imp {
public:
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    virtual bool Compare(const Imp& other) const = 0;
    virtual void Accept(Visitor& visitor) = 0;
    virtual void Accept(ConstVisitor& visitor) const = 0;
};

// Visiting stores the address of a held T and ignores every other kind.
template <typename T>
class UnknownElement::CastVisitor_T : public Visitor {
public:
    void Visit(Null& v) override { Store(v); }
    void Visit(Boolean& v) override { Store(v); }
    void Visit(String& v) override { Store(v); }
    void Visit(Number& v) override { Store(v); }
    void Visit(Object& v) override { Store(v); }
    void Visit(Array& v) override { Store(v); }

    T* m_pElement = nullptr;

private:
    void Store(T& v) { m_pElement = &v; }
    template <typename U>
    void Store(U&) {}
};

template <typename T>
class UnknownElement::ConstCastVisitor_T : public ConstVisitor {
public:
    void Visit(const Null& v) override { Store(v); }
    void Visit(const Boolean& v) override { Store(v); }
    void Visit(const String& v) override { Store(v); }
    void Visit(const Number& v) override { Store(v); }
    void Visit(const Object& v) override { Store(v); }
    void Visit(const Array& v) override { Store(v); }

    const T* m_pElement = nullptr;

private:
    void Store(const T& v) { m_pElement = &v; }
    template <typename U>
    void Store(const U&) {}
};

template <typename T>
class UnknownElement::Imp_T : public UnknownElement::Imp {
public:
    explicit Imp_T(const T& element) : m_Element(element) {}

    Imp* Clone() const override { return new Imp_T<T>(m_Element); }
    bool Compare(const Imp& other) const override {
        ConstCastVisitor_T<T> probe;
        other.Accept(probe);
        return probe.m_pElement && *probe.m_pElement == m_Element;
    }
    void Accept(Visitor& visitor) override { visitor.Visit(m_Element); }
    void Accept(ConstVisitor& visitor) const override { visitor.Visit(m_Element); }

    T m_Element;
};

template <typename T>
const T& UnknownElement::CastTo() const {
    ConstCastVisitor_T<T> probe;
    Accept(probe);
    if (!probe.m_pElement) throw Exception("Bad cast");
    return *probe.m_pElement;
}

template <typename T>
T& UnknownElement::ConvertTo() {
    CastVisitor_T<T> probe;
    Accept(probe);
    if (!probe.m_pElement) {
        *this = T();
        Accept(probe);
    }
    return *probe.m_pElement;
}

template <typename T>
bool UnknownElement::Is() const {
    ConstCastVisitor_T<T> probe;
    Accept(probe);
    return probe.m_pElement != nullptr;
}

// Reads an optional member of one kind without throwing: false, output untouched, when it is missing
// or of another kind. The vector forms keep the array's elements of the element kind and are false
// only when the array had elements but none of that kind.
template <typename T>
bool TryGet(const Object& object, const std::string& key, T& out);

template <>
bool TryGet<std::string>(const Object& object, const std::string& key, std::string& out);
template <>
bool TryGet<double>(const Object& object, const std::string& key, double& out);
template <>
bool TryGet<float>(const Object& object, const std::string& key, float& out);
template <>
bool TryGet<int>(const Object& object, const std::string& key, int& out);
template <>
bool TryGet<bool>(const Object& object, const std::string& key, bool& out);
template <>
bool TryGet<std::vector<float>>(const Object& object, const std::string& key, std::vector<float>& out);
template <>
bool TryGet<std::vector<bool>>(const Object& object, const std::string& key, std::vector<bool>& out);

}  // namespace json
