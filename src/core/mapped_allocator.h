// An allocator for large scratch buffers whose memory must go back to the system when they are
// freed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>

namespace vorn {

/// Allocates like std::allocator, but maps each large block straight from the kernel and unmaps
/// it when it is freed. malloc keeps a freed block in its heap once it has raised its mapping
/// threshold past the block's size (it does so after each large free), and the block then counts
/// in the process's memory until the heap happens to shrink; a scratch buffer of a bulk build
/// freed that way would outlive the build.
template <class T>
struct MappedAllocator {
    using value_type = T;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < MAPPED_BLOCK) return static_cast<T*>(::operator new(bytes));
        void* block =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < MAPPED_BLOCK) {
            ::operator delete(block);
        } else {
            munmap(block, bytes);
        }
    }

    // What a container makes without a value (resize) is left unset for the caller to write.
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }

  private:
    // Below this size a block is cheaper from the heap, and strands little.
    static constexpr std::size_t MAPPED_BLOCK = std::size_t{64} << 10;
};

}  // namespace vorn
