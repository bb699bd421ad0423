// A counted reference to an object that counts its own references (AddRef and Release: vtl::RefCountBase,
// Quillmar::Lock::RefCounted): holds one reference while it points at the object; null is allowed.
#pragma once

#include <utility>

namespace vtl {

template <class T>
class RefPtr {
public:
    RefPtr() = default;
    // Takes a reference of its own: the creator's first one, for a new object.
    explicit RefPtr(T* object) : m_object(object) {
        if (m_object != nullptr) m_object->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
    RefPtr(RefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    template <class U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}
    RefPtr& operator=(const RefPtr& other) {
        Reset(other.m_object);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            if (old != nullptr) old->Release();
        }
        return *this;
    }
    ~RefPtr() { Reset(); }

    // Points at object (taking a reference first), then lets go of the previous one.
    void Reset(T* object = nullptr) {
        if (object != nullptr) object->AddRef();
        T* old = std::exchange(m_object, object);
        if (old != nullptr) old->Release();
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A new T held by its first reference.
template <class T, class... Args>
RefPtr<T> MakeRef(Args&&... args) {
    return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace vtl
