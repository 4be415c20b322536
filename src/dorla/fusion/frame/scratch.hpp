// Scratch space for one call: on the stack for the usual few hundred entries, on
// the heap beyond. Allocation failure is reported as MemoryError, never thrown.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

namespace dorla {

template <class T, std::size_t kInline = 256>
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Room for `count` entries; false with MemoryError set when there is none.
    bool reserve(Py_ssize_t count) noexcept { return count <= capacity_ || grow_to(count); }

    // Appends, growing as needed; false with MemoryError set.
    bool push(T value) noexcept {
        if (size_ == capacity_ && !grow_to(size_ * 2)) return false;
        data_[size_++] = value;
        return true;
    }

    // Makes the first `count` entries (within the reserved room) the contents,
    // for the caller to write through the pointer returned.
    T* resize(Py_ssize_t count) noexcept {
        size_ = count;
        return data_;
    }

    Py_ssize_t size() const noexcept { return size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

private:
    // The new entries are left unwritten: callers write each before reading it, and
    // the pages of a large table are then first touched by the loops that fill it,
    // which look at pending signals.
    bool grow_to(Py_ssize_t count) noexcept {
        T* grown = new (std::nothrow) T[static_cast<std::size_t>(count)];
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        std::copy(data_, data_ + size_, grown);
        heap_.reset(grown);
        data_ = grown;
        capacity_ = count;
        return true;
    }

    T inline_[kInline];
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = static_cast<Py_ssize_t>(kInline);
};

}  // namespace dorla
