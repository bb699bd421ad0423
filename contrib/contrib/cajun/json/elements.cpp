/*
 * Implements a JSON value tree and typed reads from it. An UnknownElement owns its value through
 * m_pImp, and an empty pointer stands for null, so copying, comparing and visiting each handle
 * that case before they pass the work on to the held value. Objects look members up by a linear
 * scan, and Insert refuses a name that is already there. The TryGet specialisations build on both:
 * they find the member, probe its type with a visitor, convert the value and report by their
 * result whether that worked.
 */
#include "json/elements.h"

#include <cmath>
#include <limits>

namespace json {

namespace {

// Null carries no state, so every null element can lend out this one.
Null g_null;

}  // namespace

UnknownElement::UnknownElement() = default;
// A deep copy: the two elements share nothing afterwards.
UnknownElement::UnknownElement(const UnknownElement& other)
    : m_pImp(other.m_pImp ? other.m_pImp->Clone() : nullptr) {}
// Leaves other as null, since its pointer is now empty.
UnknownElement::UnknownElement(UnknownElement&& other) noexcept : m_pImp(std::move(other.m_pImp)) {}
UnknownElement::UnknownElement(const Object& value) : m_pImp(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(const Array& value) : m_pImp(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(const Number& value) : m_pImp(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(const Boolean& value) : m_pImp(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(const String& value) : m_pImp(new Imp_T<String>(value)) {}
// Stores nothing, so an element made from Null equals a default-constructed one.
UnknownElement::UnknownElement(const Null&) {}
UnknownElement::~UnknownElement() = default;

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    // Clone first: other may be a part of this element's own value.
    if (this != &other) m_pImp.reset(other.m_pImp ? other.m_pImp->Clone() : nullptr);
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    // other may live inside the value being replaced: detach its value before the old one is deleted.
    std::unique_ptr<Imp> taken(std::move(other.m_pImp));
    m_pImp = std::move(taken);
    return *this;
}

bool UnknownElement::operator==(const UnknownElement& other) const {
    // Two nulls are equal, and null differs from any held value; past this line both pointers can
    // be dereferenced.
    if (!m_pImp || !other.m_pImp) return !m_pImp && !other.m_pImp;
    return m_pImp->Compare(*other.m_pImp);
}

void UnknownElement::Accept(Visitor& visitor) {
    if (m_pImp) {
        m_pImp->Accept(visitor);
    } else {
        // Visitors are handed the shared object, so a null element needs no allocation.
        visitor.Visit(g_null);
    }
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
    if (m_pImp) {
        m_pImp->Accept(visitor);
    } else {
        visitor.Visit(static_cast<const Null&>(g_null));
    }
}

// Returns the first member with that name or the end iterator. The cost grows with the number of
// members, and Insert and operator[] pay it too.
Object::iterator Object::Find(const std::string& name) {
    for (iterator it = m_Members.begin(); it != m_Members.end(); ++it)
        if (it->name == name) return it;
    return m_Members.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (const_iterator it = m_Members.begin(); it != m_Members.end(); ++it)
        if (it->name == name) return it;
    return m_Members.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
    // Checked before anything changes, so a refused insertion leaves the object as it was.
    if (Find(member.name) != m_Members.end()) throw Exception("Object member already exists: " + member.name);
    return m_Members.insert(where, member);
}

Object::iterator Object::Insert(Member&& member, iterator where) {
    if (Find(member.name) != m_Members.end()) throw Exception("Object member already exists: " + member.name);
    return m_Members.insert(where, std::move(member));
}

// Reading through this overload can change the object: a missing name is appended as a new member
// at the end.
UnknownElement& Object::operator[](const std::string& name) {
    iterator it = Find(name);
    if (it == m_Members.end()) it = m_Members.insert(m_Members.end(), Member(name));
    return it->element;
}

const UnknownElement& Object::operator[](const std::string& name) const {
    const_iterator it = Find(name);
    // A const object cannot gain a member, so a missing name throws here instead.
    if (it == m_Members.end()) throw Exception("Object member not found: " + name);
    return it->element;
}

Array::iterator Array::Insert(const UnknownElement& element) {
    m_Elements.push_back(element);
    return m_Elements.end() - 1;
}

namespace {

// Truncates toward zero; values beyond int (and not-a-number, which reads as 0) saturate rather than
// being undefined, since the number comes from outside.
int ToInt(double value) {
    // Not-a-number is the one value unequal to itself. It would fail both range tests below and
    // reach the cast, so it is caught first.
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int>::min();
    // In range by now: 3.9 becomes 3 and -3.9 becomes -3.
    return static_cast<int>(value);
}

// Rounds to nearest like the hardware, but as a defined conversion also where the value is beyond float.
float ToFloat(double value) {
    // The largest float is 2^128 - 2^104; adding 2^103 gives 2^128 - 2^103, which a double holds
    // exactly. At that tie rounding goes up to infinity, hence the >= below. Not-a-number fails
    // the test and passes through the cast.
    const double limit =
        std::numeric_limits<float>::max() + std::ldexp(1.0, 103);  // halfway to the next power
    if (std::fabs(value) >= limit) return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(value);
}

// The member's element when it holds a T, else null.
template <typename T>
const T* FindAs(const Object& object, const std::string& key) {
    // The pointer returned refers into object, so it is good only while that member stays in
    // place.
    Object::const_iterator it = object.Find(key);
    if (it == object.end()) return nullptr;
    UnknownElement::ConstCastVisitor_T<T> probe;
    it->element.Accept(probe);
    return probe.m_pElement;
}

// The general case relies on an implicit conversion; the two specialisations below route double to
// float and int through the range-checked functions.
template <typename Out, typename In>
Out Convert(const In& value) {
    return value;
}
template <>
float Convert<float, double>(const double& value) {
    return ToFloat(value);
}
template <>
int Convert<int, double>(const double& value) {
    return ToInt(value);
}

// Kind is the JSON type demanded, Out is deduced from the argument. out is written only on
// success, so a caller can preset a default.
template <typename Kind, typename Out>
bool TryGetScalar(const Object& object, const std::string& key, Out& out) {
    const Kind* value = FindAs<Kind>(object, key);
    if (!value) return false;
    out = Convert<Out>(value->Value());
    return true;
}

// Elements of another kind are skipped: [1, "a", 2] read as numbers gives 1 and 2 and true, ["a"]
// gives false, and an empty array gives true. out stays untouched if there is no such array, but
// is cleared once one is found, even when the result is false.
template <typename Kind, typename Out>
bool TryGetVector(const Object& object, const std::string& key, std::vector<Out>& out) {
    const Array* array = FindAs<Array>(object, key);
    if (!array) return false;
    out.clear();
    for (const UnknownElement& element : *array)
        if (element.Is<Kind>()) out.push_back(Convert<Out>(element.CastTo<Kind>().Value()));
    return array->Empty() || !out.empty();
}

}  // namespace

template <>
bool TryGet<std::string>(const Object& object, const std::string& key, std::string& out) {
    return TryGetScalar<String>(object, key, out);
}

template <>
bool TryGet<double>(const Object& object, const std::string& key, double& out) {
    return TryGetScalar<Number>(object, key, out);
}

template <>
bool TryGet<float>(const Object& object, const std::string& key, float& out) {
    return TryGetScalar<Number>(object, key, out);
}

// Fractions and large values are accepted: 3.9 reads as 3 and 1e12 as 2147483647.
template <>
bool TryGet<int>(const Object& object, const std::string& key, int& out) {
    return TryGetScalar<Number>(object, key, out);
}

template <>
bool TryGet<bool>(const Object& object, const std::string& key, bool& out) {
    return TryGetScalar<Boolean>(object, key, out);
}

template <>
bool TryGet<std::vector<float>>(const Object& object, const std::string& key, std::vector<float>& out) {
    return TryGetVector<Number>(object, key, out);
}

template <>
bool TryGet<std::vector<bool>>(const Object& object, const std::string& key, std::vector<bool>& out) {
    return TryGetVector<Boolean>(object, key, out);
}

}  // namespace json
