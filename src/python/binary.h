// The module functions that turn a SerializedIndex into container bytes and back, and the
// argument that takes container bytes from any buffer.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

#include "persist/binary_container.h"
#include "python/convert.h"

namespace vorn::py {

/// Any object with the buffer protocol (bytes, bytearray, memoryview, mmap, a contiguous array),
/// read where it lies: the export is held until this is dropped, which keeps a resizable object
/// at its size meanwhile.
class BufferArgument {
  public:
    BufferArgument() = default;
    BufferArgument(BufferArgument&& other) noexcept;
    BufferArgument& operator=(BufferArgument&& other) noexcept;
    ~BufferArgument();

    /// Takes the contiguous bytes of obj; false with TypeError set when it has none.
    bool take(PyObject* obj);

    std::span<const std::uint8_t> bytes() const;

  private:
    std::optional<Py_buffer> view_;
};

template <>
struct Converter<BufferArgument> {
    static bool from(PyObject* obj, BufferArgument& out) { return out.take(obj); }
};

/// Reads the container in `blob` without the interpreter lock; none with ValueError (the
/// container's message) set when it is unreadable.
std::optional<persist::SerializedIndex> read_container(const BufferArgument& blob);

/// Adds serializeToBinary, then deserializeFromBinary, to module.
bool register_binary_functions(PyObject* module);

}  // namespace vorn::py
