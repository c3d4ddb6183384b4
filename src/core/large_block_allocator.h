// Allocators for large arrays whose blocks come from the kernel in a particular way.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace vorn {

/// Allocates like std::allocator, but takes blocks of Blocks::MIN_BYTES or more from Blocks.
/// Elements that a container makes without a value (resize) are default-initialised, so numbers
/// are left unset for the caller to fill, without a pass that writes zeros first.
template <class T, class Blocks>
struct LargeBlockAllocator {
    using value_type = T;

    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U, Blocks>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < Blocks::MIN_BYTES) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(Blocks::allocate(bytes));
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < Blocks::MIN_BYTES) {
            ::operator delete(block);
        } else {
            Blocks::free(block, bytes);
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
    bool operator==(const LargeBlockAllocator<U, Blocks>&) const noexcept {
        return true;
    }
};

/// Blocks backed by huge pages: a scan over hundreds of megabytes then spends far less on
/// page-table walks (the kernel here gives huge pages only to memory advised so).
struct HugePageBlocks {
    // Blocks from this size on are worth aligning to huge pages.
    static constexpr std::size_t MIN_BYTES = std::size_t{4} << 20;
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

    static void* allocate(std::size_t bytes) {
        const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* block = std::aligned_alloc(HUGE_PAGE, rounded);
        if (!block) throw std::bad_alloc();
        madvise(block, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return block;
    }
    static void free(void* block, std::size_t) noexcept { std::free(block); }
};

/// Blocks mapped straight from the kernel and unmapped when freed. malloc keeps a freed block in
/// its heap once it has raised its mapping threshold past the block's size (it does so after each
/// large free), and the block then counts in the process's memory until the heap happens to
/// shrink; a scratch buffer of a bulk build freed that way would outlive the build.
struct MappedBlocks {
    // Below this size a block is cheaper from the heap, and strands little.
    static constexpr std::size_t MIN_BYTES = std::size_t{64} << 10;

    static void* allocate(std::size_t bytes) {
        void* block =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    static void free(void* block, std::size_t bytes) noexcept { munmap(block, bytes); }
};

/// For large arrays that are scanned from end to end.
template <class T>
using HugePageAllocator = LargeBlockAllocator<T, HugePageBlocks>;

/// For large scratch buffers whose memory must go back to the system when they are freed.
template <class T>
using MappedAllocator = LargeBlockAllocator<T, MappedBlocks>;

}  // namespace vorn
