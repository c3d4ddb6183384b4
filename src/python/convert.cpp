/*
 * Converts between Python objects and core values: strings, bools, bounded unsigned ints, string
 * dicts, and float vectors and batches, plus helpers that raise or re-raise exceptions. Each
 * from() returns false with an exception set. Float data takes a fast path through the buffer
 * protocol when it is C-contiguous float32 or float64 with the expected number of dimensions.
 * Otherwise items are converted one by one through SequenceItems, which checks that the sequence
 * keeps its size. A float32 matrix is borrowed in place for BorrowedVectors, kept alive by its
 * export.
 */
#include "python/convert.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorn::py {

// Rewrites a pending exception as "argument 'name': message" of its base class. For example,
// TypeError "expected str, got int" for index becomes "argument 'index': expected str, got int".
// It changes nothing when no exception is pending or its class matches none of the three.
void prefix_argument_error(const char* name) {
    PyObject* type = PyErr_Occurred();
    if (!type) return;
    // Subclasses such as UnicodeEncodeError cannot be built from a message alone: raise the
    // plain base class with the message.
    PyObject* base = nullptr;
    // The first match wins; UnicodeEncodeError, a ValueError subclass, is raised as plain
    // ValueError.
    for (PyObject* candidate : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError}) {
        if (PyErr_GivenExceptionMatches(type, candidate)) {
            base = candidate;
            break;
        }
    }
    if (!base) return;
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyErr_NormalizeException(&exc_type, &exc_value, &exc_tb);
    // The Refs own the fetched references, so they are dropped on every return below.
    Ref owned_type = Ref::steal(exc_type), value = Ref::steal(exc_value), tb = Ref::steal(exc_tb);
    Ref message = Ref::steal(PyObject_Str(value.get()));
    if (!message) return;
    PyErr_Format(base, "argument '%s': %U", name, message.get());
}

// "replace" turns invalid UTF-8 bytes into U+FFFD, so any message decodes. Null is always
// returned, letting callers return the result directly.
PyObject* raise_with(PyObject* type, std::string_view message) {
    // Messages quote outside text (ids, names, the service's words), which may hold any bytes.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

// Raises type with message, chained to the pending exception as both __cause__ and __context__, as
// "raise X from e" would. It expects an exception to be pending.
PyObject* raise_from_pending(PyObject* type, std::string_view message) {
    PyObject *old_type, *cause, *old_traceback;
    PyErr_Fetch(&old_type, &cause, &old_traceback);
    PyErr_NormalizeException(&old_type, &cause, &old_traceback);
    // The fetched traceback is put back on the exception, so the cause keeps its frames.
    if (old_traceback) PyException_SetTraceback(cause, old_traceback);
    Py_XDECREF(old_type);
    Py_XDECREF(old_traceback);
    // The new exception is set, then fetched and normalized to get an instance that the cause can
    // be attached to.
    raise_with(type, message);
    PyObject *new_type, *value, *new_traceback;
    PyErr_Fetch(&new_type, &value, &new_traceback);
    PyErr_NormalizeException(&new_type, &value, &new_traceback);
    // Each takes a reference.
    PyException_SetContext(value, Py_NewRef(cause));
    PyException_SetCause(value, cause);
    PyErr_Restore(new_type, value, new_traceback);
    return nullptr;
}

// For example "expected str, got int", naming the object's type.
void raise_expected(const char* what, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", what, Py_TYPE(obj)->tp_name);
}

// PyUnicode_AsUTF8AndSize fails on lone surrogates with UnicodeEncodeError, which
// prefix_argument_error turns into a ValueError. The size is passed to assign, so embedded NUL
// characters are kept.
bool Converter<std::string>::from(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        raise_expected("str", obj);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Strict decoding: invalid UTF-8 gives an empty Ref with UnicodeDecodeError set.
Ref Converter<std::string>::to(const std::string& value) {
    return Ref::steal(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
}

// Only True and False are accepted; the ints 0 and 1 are refused.
bool Converter<bool>::from(PyObject* obj, bool& out) {
    if (!PyBool_Check(obj)) {
        raise_expected("bool", obj);
        return false;
    }
    out = obj == Py_True;
    return true;
}

Ref Converter<bool>::to(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// Accepts int or any object with __index__. A negative value makes PyLong_AsUnsignedLongLong raise
// OverflowError. Its result of -1 is an error only when an exception is set, since ULLONG_MAX is
// also a valid value. With max 255, 300 gives "int too big to convert (maximum 255)".
bool unsigned_from_py(PyObject* obj, unsigned long long max, unsigned long long& out) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) {
        raise_expected("int", obj);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (value > max) {
        PyErr_Format(PyExc_OverflowError, "int too big to convert (maximum %llu)", max);
        return false;
    }
    out = value;
    return true;
}

// A str is a sequence of characters, so it is refused explicitly. PySequence_Fast yields a list or
// tuple, and items_ stays null on failure.
bool SequenceItems::open(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence");
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_expected("a sequence", obj);
        return false;
    }
    items_ = Ref::steal(PySequence_Fast(obj, "expected a sequence"));
    return static_cast<bool>(items_);
}

namespace {

// Format codes of native float32 and float64 items, as arrays report them.
bool float_format(const char* format, Py_ssize_t itemsize, char code) {
    // One '@', '=' or '<' prefix is skipped, then the code must stand alone with the matching
    // size: "f" with 4 or "<d" with 8 pass, ">f" and "ff" do not.
    if (!format) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format[0] == code && format[1] == '\0' && itemsize == (code == 'f' ? 4 : 8);
}

// Releases an exported buffer, taking the interpreter lock if this thread does not hold it.
struct BufferRelease {
    // A batch holding the buffer may be dropped on a thread that lacks the lock, so the lock is
    // taken here. PyGILState_Ensure also works when the lock is already held.
    void operator()(Py_buffer* view) const {
        const PyGILState_STATE gil = PyGILState_Ensure();
        PyBuffer_Release(view);
        PyGILState_Release(gil);
        delete view;
    }
};
using FloatBuffer = std::unique_ptr<Py_buffer, BufferRelease>;

// The buffer of obj when it is C-contiguous with ndim dimensions of float32 or float64 items;
// null, with no exception set, otherwise.
FloatBuffer float_buffer(PyObject* obj, int ndim) {
    // bytes and bytearray are sent to the item-by-item path rather than read as raw memory.
    if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return {};
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(obj, view.get(), PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();  // not contiguous: read item by item instead
        return {};
    }
    FloatBuffer buffer(view.release());
    const bool is_float = float_format(buffer->format, buffer->itemsize, 'f') ||
                          float_format(buffer->format, buffer->itemsize, 'd');
    // On a wrong dimension count or item format, the buffer is released here by its deleter.
    if (buffer->ndim != ndim || !is_float) return {};
    return buffer;
}

// A 1-D buffer counts as one row whose width is its length.
std::size_t rows_of(const Py_buffer& view) {
    return view.ndim == 1 ? 1 : static_cast<std::size_t>(view.shape[0]);
}

std::size_t width_of(const Py_buffer& view) {
    return static_cast<std::size_t>(view.shape[view.ndim - 1]);
}

// Copies the items of a float buffer of ndim dimensions to the floats that
// destination(rows, width) provides. False, with no exception set, when obj offers no such buffer.
template <class Destination>
bool read_float_buffer(PyObject* obj, int ndim, Destination destination) {
    FloatBuffer buffer = float_buffer(obj, ndim);
    if (!buffer) return false;
    const std::size_t rows = rows_of(*buffer), width = width_of(*buffer);
    // destination must provide rows * width floats. float64 items are narrowed to float by
    // copy_n's conversion.
    float* out = destination(rows, width);
    if (buffer->itemsize == sizeof(float)) {
        std::memcpy(out, buffer->buf, rows * width * sizeof(float));
    } else {
        std::copy_n(static_cast<const double*>(buffer->buf), rows * width, out);
    }
    return true;
}

// One vector of a batch: a 1-D float array on the fast path, else a sequence of numbers.
bool append_vector(PyObject* obj, VectorBatch& batch) {
    if (read_float_buffer(
            obj, 1, [&](std::size_t, std::size_t width) { return batch.append_rows(1, width); })) {
        return true;
    }
    SequenceItems items;
    if (!items.open(obj)) return false;
    const Py_ssize_t size = items.size();
    // The row is sized from the sequence length before its items are read. A failure leaves it
    // partly filled, but the batch callers pass here is discarded on failure.
    float* out = batch.append_rows(1, static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // Converting an item can run Python code that resizes a list in place, so the size is
        // checked before each item and once at the end.
        if (!items.unchanged(size)) return false;
        Ref item = Ref::borrow(items[i]);
        if (!from_py(item.get(), out[i])) return false;
    }
    return items.unchanged(size);
}

}  // namespace

// The fast path resizes out to the buffer's length. Any other object goes through
// SequenceConverter.
bool Converter<std::vector<float>>::from(PyObject* obj, std::vector<float>& out) {
    if (read_float_buffer(obj, 1, [&](std::size_t, std::size_t width) {
            out.resize(width);
            return out.data();
        })) {
        return true;
    }
    return SequenceConverter<float>::from(obj, out);
}

// Only a float32 matrix is borrowed. A float64 one has its export released at the end of the if
// statement and is copied by from_py.
bool Converter<BorrowedVectors>::from(PyObject* obj, BorrowedVectors& out) {
    // A float32 matrix is read where it lies: its rows are copied once, into the index.
    if (FloatBuffer matrix = float_buffer(obj, 2); matrix && matrix->itemsize == sizeof(float)) {
        const auto* data = static_cast<const float*>(matrix->buf);
        const std::size_t rows = rows_of(*matrix), width = width_of(*matrix);
        // The FloatBuffer moves into the shared_ptr, so the export lives as long as the view and
        // is released through BufferRelease.
        out.batch =
            VectorBatch::view(data, rows, width, std::shared_ptr<const void>(std::move(matrix)));
        return true;
    }
    return from_py(obj, out.batch);
}

// Builds a list of lists of Python floats. On any failure an empty Ref is returned, and the Refs
// free the partial lists. PyList_SET_ITEM takes over each item's reference.
Ref Converter<VectorBatch>::to(const VectorBatch& vectors) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(vectors.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const std::span<const float> row = vectors.row(i);
        Ref items = Ref::steal(PyList_New(static_cast<Py_ssize_t>(row.size())));
        if (!items) return {};
        for (std::size_t j = 0; j < row.size(); ++j) {
            PyObject* item = PyFloat_FromDouble(row[j]);
            if (!item) return {};
            PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(j), item);
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items.release());
    }
    return list;
}

// Fills a local batch so that out is only replaced when the whole conversion succeeds.
bool Converter<VectorBatch>::from(PyObject* obj, VectorBatch& out) {
    VectorBatch batch;
    if (!read_float_buffer(obj, 2, [&](std::size_t rows, std::size_t width) {
            return batch.append_rows(rows, width);
        })) {
        SequenceItems items;
        if (!items.open(obj)) return false;
        const Py_ssize_t size = items.size();
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!items.unchanged(size)) return false;
            Ref item = Ref::borrow(items[i]);
            if (!append_vector(item.get(), batch)) return false;
        }
        if (!items.unchanged(size)) return false;
    }
    out = std::move(batch);
    return true;
}

// Compares the current size with the size recorded when iteration began.
bool SequenceItems::unchanged(Py_ssize_t size) const {
    if (this->size() == size) return true;
    PyErr_SetString(PyExc_RuntimeError, "sequence changed size while it was being converted");
    return false;
}

// Only a real dict is accepted; other mappings are refused. out is replaced only when every key
// and value is a str.
bool Converter<std::map<std::string, std::string>>::from(PyObject* obj,
                                                         std::map<std::string, std::string>& out) {
    if (!PyDict_Check(obj)) {
        raise_expected("dict", obj);
        return false;
    }
    std::map<std::string, std::string> values;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        // Converting a key or value runs no Python code, so the dict cannot change meanwhile.
        std::string k, v;
        if (!from_py(key, k) || !from_py(value, v)) return false;
        values.insert_or_assign(std::move(k), std::move(v));
    }
    out = std::move(values);
    return true;
}

// Keys are inserted in the map's sorted order. A failed conversion or insertion returns an empty
// Ref with the exception set.
Ref Converter<std::map<std::string, std::string>>::to(
    const std::map<std::string, std::string>& values) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [key, value] : values) {
        Ref k = to_py(key), v = to_py(value);
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
    }
    return dict;
}

}  // namespace vorn::py
