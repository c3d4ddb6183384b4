// An allocator for large arrays that are scanned from end to end.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace vorn {

/// Allocates like std::allocator, but asks the kernel to back large blocks with huge pages: a
/// scan over hundreds of megabytes then spends far less on page-table walks (the kernel here
/// gives huge pages only to memory advised so). Elements that a container makes without a value
/// (resize) are default-initialised, so numbers are left unset for the caller to fill, without a
/// pass that writes zeros first.
template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < HUGE_BLOCK) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* block = std::aligned_alloc(HUGE_PAGE, rounded);
        if (!block) throw std::bad_alloc();
        madvise(block, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t count) noexcept {
        if (count * sizeof(T) < HUGE_BLOCK) {
            ::operator delete(block);
        } else {
            std::free(block);
        }
    }

    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

  private:
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    // Blocks from this size on are worth aligning to huge pages.
    static constexpr std::size_t HUGE_BLOCK = std::size_t{4} << 20;
};

}  // namespace vorn
