/*
 * Python functions that turn a SerializedIndex into container bytes and back, and BufferArgument,
 * which holds a buffer export while container bytes are read from it in place. Arguments are bound
 * and converted by parse_arguments. The container work runs through run_unlocked without the
 * interpreter lock. Every container failure becomes a ValueError carrying the container's message.
 */
#include "python/binary.h"

#include <span>
#include <string>
#include <utility>

#include "persist/binary_container.h"
#include "python/args.h"
#include "python/records.h"

namespace vorn::py {

// Leaves other empty, so only this object will release the export.
BufferArgument::BufferArgument(BufferArgument&& other) noexcept
    : view_(std::exchange(other.view_, std::nullopt)) {}

// Swapping hands any export this object held to other, which releases it when destroyed.
BufferArgument& BufferArgument::operator=(BufferArgument&& other) noexcept {
    std::swap(view_, other.view_);
    return *this;
}

// Releases only when an export is held, so a default-built or moved-from argument does nothing.
BufferArgument::~BufferArgument() {
    if (view_) PyBuffer_Release(&*view_);
}

// Empty when nothing has been taken.
std::span<const std::uint8_t> BufferArgument::bytes() const {
    if (!view_) return {};
    return {static_cast<const std::uint8_t*>(view_->buf), static_cast<std::size_t>(view_->len)};
}

bool BufferArgument::take(PyObject* obj) {
    Py_buffer view;
    // A simple request asks for contiguous bytes; anything else (a strided array) is refused.
    if (!PyObject_CheckBuffer(obj) || PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        raise_expected("a contiguous bytes-like object", obj);
        return false;
    }
    // A second take releases the earlier export before holding the new one. A refused object,
    // returning above, leaves any view already held in place.
    if (view_) PyBuffer_Release(&*view_);
    view_ = view;
    return true;
}

namespace {

// Every container failure, written or read, is about the value given.
PyObject* raise_binary_error(const persist::BinaryError& error) {
    // Returns null, so callers can return it directly as their result.
    return raise_with(PyExc_ValueError, error.message());
}

}  // namespace

std::optional<persist::SerializedIndex> read_container(const BufferArgument& blob) {
    // The export keeps the bytes alive and in place without the lock; a writer that changes
    // them meanwhile can only make the container unreadable, as each length is read once.
    auto record = run_unlocked([&] { return persist::deserialize_from_binary(blob.bytes()); });
    if (!record) {
        raise_binary_error(record.error());
        return std::nullopt;
    }
    return std::move(*record);
}

namespace {

// The lock is released only for encoding. The bytes are copied into a new bytes object once the
// lock is back. A failed conversion of the index leaves its exception set, prefixed with the
// argument name.
PyObject* serialize_to_binary(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
            static constexpr Params<1> params("serializeToBinary", {"index"}, 1);
            persist::SerializedIndex record;
            if (!parse_arguments(params, args, kwargs, record)) return nullptr;
            const auto bytes = run_unlocked([&] { return persist::serialize_to_binary(record); });
            if (!bytes) return raise_binary_error(bytes.error());
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<Py_ssize_t>(bytes->size()));
        },
        nullptr);
}

PyObject* deserialize_from_binary(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
            static constexpr Params<1> params("deserializeFromBinary", {"blob"}, 1);
            BufferArgument blob;
            if (!parse_arguments(params, args, kwargs, blob)) return nullptr;
            std::optional<persist::SerializedIndex> record = read_container(blob);
            if (!record) return nullptr;
            // release hands the new object's reference to the interpreter as the call's result.
            return new_value_object(std::move(*record)).release();
        },
        nullptr);
}

// Ended by the zeroed sentinel entry. Under METH_KEYWORDS CPython calls each function with (self,
// args, kwargs), which is the form keywords_function casts. The "--" line gives inspect each
// function's signature.
PyMethodDef functions[] = {
    {"serializeToBinary", keywords_function(serialize_to_binary), METH_VARARGS | METH_KEYWORDS,
     "serializeToBinary(index)\n--\n\n"
     "Serialize a SerializedIndex into binary (.vorn file format)."},
    {"deserializeFromBinary", keywords_function(deserialize_from_binary),
     METH_VARARGS | METH_KEYWORDS,
     "deserializeFromBinary(blob)\n--\n\n"
     "Deserialize a binary blob into a SerializedIndex (Python object)."},
    {},
};

}  // namespace

// False when adding fails, with the Python exception left set.
bool register_binary_functions(PyObject* module) {
    return PyModule_AddFunctions(module, functions) == 0;
}

}  // namespace vorn::py
