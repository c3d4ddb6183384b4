#include "python/binary.h"

#include <span>
#include <string>

#include "persist/binary_container.h"
#include "python/args.h"
#include "python/records.h"

namespace vorn::py {

namespace {

// A bytes object (or subclass); other buffers are refused, as their contents could change.
struct BytesArgument {
    Ref object;
};

}  // namespace

template <>
struct Converter<BytesArgument> {
    static bool from(PyObject* obj, BytesArgument& out) {
        if (!PyBytes_Check(obj)) {
            raise_expected("bytes", obj);
            return false;
        }
        out.object = Ref::borrow(obj);
        return true;
    }
};

namespace {

// Every container failure, written or read, is about the value given.
PyObject* raise_binary_error(const persist::BinaryError& error) {
    return raise_with(PyExc_ValueError, error.message());
}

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
            BytesArgument blob;
            if (!parse_arguments(params, args, kwargs, blob)) return nullptr;
            const std::span<const std::uint8_t> bytes(
                reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(blob.object.get())),
                static_cast<std::size_t>(PyBytes_GET_SIZE(blob.object.get())));
            // bytes are immutable, and the reference keeps them alive without the lock.
            auto record = run_unlocked([&] { return persist::deserialize_from_binary(bytes); });
            if (!record) return raise_binary_error(record.error());
            return new_value_object(std::move(*record)).release();
        },
        nullptr);
}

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

bool register_binary_functions(PyObject* module) {
    return PyModule_AddFunctions(module, functions) == 0;
}

}  // namespace vorn::py
