// vtl::Action: a reference-counted handle to a type-erased callable that runs at most once; the completion of
// every asynchronous operation and the unit of work posted to a dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "vtl/assertion.h"
#include "vtl/util.h"

namespace vtl {

class Action {
public:
    // The implementation object. Invoke is run by exactly one thread; the count may be touched by any.
    // The last Release destroys the implementation (and its callable) and frees its storage.
    class ImplBase : public RefCountBase<ImplBase> {
    public:
        virtual void Invoke() = 0;

        bool Called() const noexcept { return m_called; }

        ImplBase(const ImplBase&) = delete;
        ImplBase& operator=(const ImplBase&) = delete;

    protected:
        ImplBase() = default;

        // Sets m_called ahead of the callable, so an Invoke reached from inside it is refused as well.
        bool BeginInvoke() noexcept {
            if (!VTL_CHECK(!m_called)) {
                return false;
            }
            m_called = true;
            return true;
        }

    private:
        bool m_called = false;  // owned by the invoking thread
    };

    // An implementation on the global heap.
    template <class F>
    class Impl : public ImplBase {
    public:
        template <class G>
        explicit Impl(G&& fn) : m_fn(std::forward<G>(fn)) {}

        void Invoke() override {
            if (BeginInvoke()) m_fn();
        }

        static void* operator new(std::size_t size) { return AllocateImpl(size); }
        static void operator delete(void* p) noexcept { FreeImpl(p); }

    private:
        F m_fn;
    };

    // An implementation whose storage comes from the allocator A (allocate(size) -> void*, deallocate(p,
    // size)). The allocator travels inside the object and returns the storage after the callable is
    // destroyed.
    template <class F, class A>
    class AllocImpl final : public Impl<F> {
    public:
        template <class G>
        static AllocImpl* Create(A alloc, G&& fn) {
            void* storage = alloc.allocate(sizeof(AllocImpl));
            try {
                return ::new (storage) AllocImpl(std::move(alloc), std::forward<G>(fn));
            } catch (...) {
                alloc.deallocate(storage, sizeof(AllocImpl));
                throw;
            }
        }

        void operator delete(AllocImpl* self, std::destroying_delete_t) noexcept {
            A alloc = std::move(self->m_alloc);
            self->~AllocImpl();
            alloc.deallocate(self, sizeof(AllocImpl));
        }

    private:
        template <class G>
        AllocImpl(A&& alloc, G&& fn) : Impl<F>(std::forward<G>(fn)), m_alloc(std::move(alloc)) {}

        A m_alloc;
    };

    Action() noexcept = default;

    // Builds an action on the heap from any callable taking no arguments.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                                std::is_invocable_v<std::decay_t<F>&>>>
    Action(F&& fn) {
        Reset(new Impl<std::decay_t<F>>(std::forward<F>(fn)));
    }

    // Builds an action whose storage comes from alloc (for example a vtl::ActionFreeListAllocator).
    template <class A, class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
    Action(std::allocator_arg_t, A alloc, F&& fn) {
        Reset(AllocImpl<std::decay_t<F>, A>::Create(std::move(alloc), std::forward<F>(fn)));
    }

    Action(const Action& other) noexcept { Reset(other.m_impl); }
    Action(Action&& other) noexcept : m_impl(std::exchange(other.m_impl, nullptr)) {}
    ~Action() { Reset(nullptr); }

    Action& operator=(const Action& other) noexcept {
        Reset(other.m_impl);
        return *this;
    }
    Action& operator=(Action&& other) noexcept {
        if (this != &other) {
            Reset(nullptr);
            m_impl = std::exchange(other.m_impl, nullptr);
        }
        return *this;
    }

    // Takes impl (adding a reference) and releases the one held before; nothing when impl is already held.
    void Reset(ImplBase* impl) noexcept {
        if (impl == m_impl) return;
        if (impl) impl->AddRef();
        if (ImplBase* old = std::exchange(m_impl, impl)) old->Release();
    }
    void Reset() noexcept { Reset(nullptr); }

    // Runs the callable unless it has run already (then the call is reported and refused). Nothing when
    // empty.
    void Invoke() const {
        if (m_impl) m_impl->Invoke();
    }

    ImplBase* Get() const noexcept { return m_impl; }
    explicit operator bool() const noexcept { return m_impl != nullptr; }

    // Storage of heap implementations: the global allocator, the size rounded up to a multiple of 8.
    static void* AllocateImpl(std::size_t size);
    static void FreeImpl(void* p) noexcept;

private:
    ImplBase* m_impl = nullptr;
};

}  // namespace vtl
