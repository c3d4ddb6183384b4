// Conversions between Python values and core values.
//
// `from_py` converts with the interpreter's exception set on failure (TypeError for a value of the
// wrong kind, OverflowError for an int out of range); callers add the argument's name with
// `prefix_argument_error`. `to_py` builds a new Python value, or returns an empty Ref with an
// exception set.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/vector_batch.h"
#include "python/ref.h"

namespace vorn::py {

/// Rewrites the pending TypeError, ValueError or OverflowError as "argument '{name}': {message}".
void prefix_argument_error(const char* name);

/// Raises TypeError "expected {what}, got {type of obj}".
void raise_expected(const char* what, PyObject* obj);

/// The Python class that mirrors the core value type T; declared by VORN_PY_VALUE_CLASS.
template <class T>
struct PyClass {
    static constexpr bool declared = false;
};

/// Declares that T is held by a Python value class, so that it converts like any other value.
/// Use inside namespace vorn::py.
#define VORN_PY_VALUE_CLASS(T)                      \
    template <>                                     \
    struct PyClass<T> {                             \
        static constexpr bool declared = true;      \
        static inline PyTypeObject* type = nullptr; \
    }

/// The instance layout of a value class: the object header and the value it holds.
template <class T>
struct ValueObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    T value;
};

/// The value held by a value-class object (the caller has checked its type).
template <class T>
T& value_of(PyObject* obj) {
    return reinterpret_cast<ValueObject<T>*>(obj)->value;
}

/// Builds a new object of T's value class holding a copy of value.
template <class T>
Ref new_value_object(T value) {
    PyTypeObject* type = PyClass<T>::type;
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    if (obj) new (&value_of<T>(obj.get())) T(std::move(value));
    return obj;
}

/// Sets an exception of `type` with `message` (all of it, NULs included; bytes that are not
/// UTF-8 replaced) and returns null, the way a method fails.
PyObject* raise_with(PyObject* type, std::string_view message);

/// Replaces the pending exception by one of `type` with `message` (as raise_with), keeping the
/// pending one as its cause and context, as `raise ... from` does; returns null.
PyObject* raise_from_pending(PyObject* type, std::string_view message);

/// Runs body (which returns a new reference or a status), turning a C++ exception into a Python
/// one: MemoryError for an allocation failure, RuntimeError otherwise. Returns failure then.
template <class F>
std::invoke_result_t<F> guarded(F&& body, std::invoke_result_t<F> failure) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_with(PyExc_RuntimeError, e.what());
    }
    return failure;
}

template <class T>
struct Converter;

template <class T>
bool from_py(PyObject* obj, T& out) {
    return Converter<T>::from(obj, out);
}

template <class T>
Ref to_py(const T& value) {
    return Converter<T>::to(value);
}

template <>
struct Converter<std::string> {
    static bool from(PyObject* obj, std::string& out);
    static Ref to(const std::string& value);
};

/// Strict bool: only True or False.
template <>
struct Converter<bool> {
    static bool from(PyObject* obj, bool& out);
    static Ref to(bool value);
};

bool unsigned_from_py(PyObject* obj, unsigned long long max, unsigned long long& out);

/// Unsigned integers accept ints only (objects with __index__), never floats.
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
struct Converter<T> {
    static bool from(PyObject* obj, T& out) {
        unsigned long long value = 0;
        if (!unsigned_from_py(obj, std::numeric_limits<T>::max(), value)) return false;
        out = static_cast<T>(value);
        return true;
    }
    static Ref to(T value) {
        return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
    }
};

/// Numbers accept anything float() takes except text: float, int, and objects with __float__.
template <std::floating_point T>
struct Converter<T> {
    static bool from(PyObject* obj, T& out) {
        if (PyFloat_CheckExact(obj)) {
            out = static_cast<T>(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        double value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) return false;
        out = static_cast<T>(value);
        return true;
    }
    static Ref to(T value) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(value))); }
};

/// None means absent.
template <class T>
struct Converter<std::optional<T>> {
    static bool from(PyObject* obj, std::optional<T>& out) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        T value{};
        if (!from_py(obj, value)) return false;
        out = std::move(value);
        return true;
    }
    static Ref to(const std::optional<T>& value) {
        return value ? to_py(*value) : Ref::borrow(Py_None);
    }
};

/// A sequence (list, tuple or any other sequence, but not a str) read item by item.
class SequenceItems {
  public:
    /// Opens obj as a sequence; false with TypeError set when it is not one.
    bool open(PyObject* obj);
    Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(items_.get()); }
    /// True while the sequence still has `size` items; otherwise raises RuntimeError.
    bool unchanged(Py_ssize_t size) const;
    PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(items_.get(), i); }

  private:
    Ref items_;
};

/// Lists: any sequence but a str, read item by item; written as a new list.
template <class T>
struct SequenceConverter {
    static bool from(PyObject* obj, std::vector<T>& out) {
        SequenceItems items;
        if (!items.open(obj)) return false;
        const Py_ssize_t size = items.size();
        std::vector<T> values(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            // Converting an item may run its Python code (__float__), which may change a list.
            if (!items.unchanged(size)) return false;
            Ref item = Ref::borrow(items[i]);
            if (!from_py(item.get(), values[static_cast<std::size_t>(i)])) return false;
        }
        if (!items.unchanged(size)) return false;
        out = std::move(values);
        return true;
    }
    static Ref to(const std::vector<T>& values) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
        if (!list) return list;
        for (std::size_t i = 0; i < values.size(); ++i) {
            Ref item = to_py(values[i]);
            if (!item) return {};
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list;
    }
};

template <class T>
struct Converter<std::vector<T>> : SequenceConverter<T> {};

/// Vectors also take arrays of floats directly, without a Python object per component.
template <>
struct Converter<std::vector<float>> : SequenceConverter<float> {
    static bool from(PyObject* obj, std::vector<float>& out);
};

/// A sequence of vectors packed in one buffer; a 2-D array is copied in one go. Written as a list
/// of lists of floats.
template <>
struct Converter<VectorBatch> {
    static bool from(PyObject* obj, VectorBatch& out);
    static Ref to(const VectorBatch& vectors);
};

/// Vectors for the length of one call: a C-contiguous 2-D float32 array is read where it lies
/// (and kept from changing size meanwhile), anything else is converted as a VectorBatch.
struct BorrowedVectors {
    VectorBatch batch;
};

template <>
struct Converter<BorrowedVectors> {
    static bool from(PyObject* obj, BorrowedVectors& out);
};

/// A dict of str to str.
template <>
struct Converter<std::map<std::string, std::string>> {
    static bool from(PyObject* obj, std::map<std::string, std::string>& out);
    static Ref to(const std::map<std::string, std::string>& values);
};

/// Any Python object, kept as given; None is held as an empty reference.
template <>
struct Converter<Ref> {
    static bool from(PyObject* obj, Ref& out) {
        out = obj == Py_None ? Ref() : Ref::borrow(obj);
        return true;
    }
    static Ref to(const Ref& value) { return value ? value : Ref::borrow(Py_None); }
};

/// Objects of a value class (or a subclass) contribute a copy of the value they hold.
template <class T>
    requires PyClass<T>::declared
struct Converter<T> {
    static bool from(PyObject* obj, T& out) {
        if (!PyObject_TypeCheck(obj, PyClass<T>::type)) {
            raise_expected(PyClass<T>::type->tp_name, obj);
            return false;
        }
        out = value_of<T>(obj);
        return true;
    }
    static Ref to(const T& value) { return new_value_object(value); }
};

}  // namespace vorn::py
