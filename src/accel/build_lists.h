// FilledLater: an allocator for lists that the index build sizes first and then fills on threads.
#pragma once
#include <memory>
#include <new>
#include <utility>

// Like std::allocator, except that an element made without arguments (resize) is left as the
// memory is instead of being zeroed: a list sized on one thread and then written piece by piece
// on all of them costs no serial pass over it. Only for plain element types whose every element
// is written before anything reads it.
template <typename T>
struct FilledLater : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = FilledLater<U>;
    };
    FilledLater() = default;
    template <typename U>
    FilledLater(const FilledLater<U> &) noexcept {}

    template <typename U>
    void construct(U *) noexcept {}
    template <typename U, typename... Args>
    void construct(U *place, Args &&...args) {
        ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
    }
};
