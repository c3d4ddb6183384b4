// Declarative Python value classes: a class is its name, docstring, constructor arity and a list
// of fields of the core value it holds.
//
//     add_value_class<ModelRef>(module, {.name = "vorn_core.ModelRef",
//                                        .doc = "ModelRef(id, version)\n--\n\n",
//                                        .required = 2},
//                               field<&ModelRef::id>("id"), field<&ModelRef::version>("version"));
//
// The constructor takes the fields in order, positional or by keyword (the first `required` ones
// must be given; None for a later one keeps its default). Reading an attribute returns a new
// Python value; assigning converts like the constructor; deleting raises AttributeError. Objects
// pickle through __reduce__ as their class and field values, rebuilt by the module's _rebuild
// with the constructor's conversions (also for a class that Python cannot construct).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/convert.h"

namespace vorn::py {

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
    using Owner = C;
    using Type = V;
};

/// A field of the held value exposed as an attribute (read-only when Writable is false).
template <auto Member, bool Writable = true>
struct Field {
    using Owner = typename MemberTraits<decltype(Member)>::Owner;
    using Type = typename MemberTraits<decltype(Member)>::Type;
    static constexpr auto member = Member;

    const char* name;
    const char* doc = nullptr;

    static PyObject* get(PyObject* self, void*) {
        return guarded([&] { return to_py(value_of<Owner>(self).*Member).release(); }, nullptr);
    }
    static int set(PyObject* self, PyObject* value, void* closure) {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        return guarded(
            [&] {
                Type converted{};
                if (!from_py(value, converted)) {
                    prefix_argument_error(static_cast<const char*>(closure));
                    return -1;
                }
                value_of<Owner>(self).*Member = std::move(converted);
                return 0;
            },
            -1);
    }
    PyGetSetDef def() const {
        return {name, &Field::get, Writable ? &Field::set : nullptr, doc, const_cast<char*>(name)};
    }
};

template <auto Member>
constexpr Field<Member> field(const char* name, const char* doc = nullptr) {
    return {name, doc};
}

template <auto Member>
constexpr Field<Member, false> readonly_field(const char* name, const char* doc = nullptr) {
    return {name, doc};
}

/// How the str constants of a class are named after their values.
enum class ConstantNames { as_value, upper_case };

/// What a value class is, besides its fields.
struct ClassSpec {
    const char* name;           ///< qualified name, "vorn_core.ModelRef"
    const char* doc;            ///< text signature and docstring in CPython's form
    std::size_t required = 0;   ///< leading constructor arguments that must be given
    bool constructible = true;  ///< false: calling the class raises TypeError
    std::span<const std::string_view> constants = {};  ///< str class attributes, one per value
    ConstantNames constant_names = ConstantNames::as_value;
    PyMethodDef* methods = nullptr;   ///< further methods, or null
    PyGetSetDef* computed = nullptr;  ///< further attributes not backed by a field, or null
    reprfunc repr = nullptr;          ///< the repr, or null for object's
};

/// The name after the last dot of a qualified name.
const char* short_name(const char* qualified);

/// Adds str constants to a type's namespace (also to an immutable type, before first use).
bool add_class_constants(PyTypeObject* type, std::span<const std::string_view> values,
                         ConstantNames names);

/// Creates a heap type from its slots (the docstring slot is added from cls) and adds it to
/// module under its short name.
PyTypeObject* add_type(PyObject* module, const ClassSpec& cls, unsigned int flags,
                       std::vector<PyType_Slot> slots, std::size_t basicsize);

/// Records `create` as the way to rebuild objects of `type` (and of its subclasses) from their
/// field values.
void register_rebuild(PyTypeObject* type, newfunc create);

/// Adds _rebuild(cls, fields), the function that unpickles every value class, to module.
bool add_rebuild_function(PyObject* module);

/// The __reduce__ answer of a value object: (_rebuild, (its class, fields)), and its instance
/// dict as state when a subclass gave it one. Steals nothing; null with an exception set.
PyObject* reduce_value(PyObject* self, PyObject* fields);

/// Values that hold Python references declare traverse(visit, arg) and clear().
template <class T>
concept HoldsReferences = requires(T& value, visitproc visit, void* arg) {
    { value.traverse(visit, arg) } -> std::same_as<int>;
    value.clear();
};

template <class T, class... Fields>
class ValueClass {
  public:
    static PyTypeObject* add(PyObject* module, const ClassSpec& cls, Fields... fields) {
        // CPython keeps pointers into these tables for the life of the type.
        getset_ = {fields.def()...};
        for (PyGetSetDef* extra = cls.computed; extra && extra->name; ++extra) {
            getset_.push_back(*extra);
        }
        getset_.push_back({});
        params_.emplace(short_name(cls.name),
                        std::array<const char*, sizeof...(Fields)>{fields.name...}, cls.required);

        methods_ = {{"__reduce__", &ValueClass::reduce, METH_NOARGS,
                     "__reduce__($self, /)\n--\n\nReturn state information for pickling."}};
        for (PyMethodDef* extra = cls.methods; extra && extra->ml_name; ++extra) {
            methods_.push_back(*extra);
        }
        methods_.push_back({});
        std::vector<PyType_Slot> slots = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&ValueClass::dealloc)},
            {Py_tp_getset, getset_.data()},
            {Py_tp_methods, methods_.data()},
        };
        if (cls.constructible) {
            slots.push_back({Py_tp_new, reinterpret_cast<void*>(&ValueClass::create)});
        }
        if (cls.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(cls.repr)});
        if constexpr (HoldsReferences<T>) {
            slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&ValueClass::traverse)});
            slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&ValueClass::clear)});
        }
        unsigned int flags = HoldsReferences<T> ? Py_TPFLAGS_HAVE_GC : 0;
        PyTypeObject* type = add_type(module, cls, flags, std::move(slots), sizeof(ValueObject<T>));
        if (type && !add_class_constants(type, cls.constants, cls.constant_names)) type = nullptr;
        // Without a constructor of its own a heap type inherits object's, which would make an
        // object around a value that was never built.
        if (type && !cls.constructible) type->tp_new = nullptr;
        if (type) register_rebuild(type, &ValueClass::create);
        return type;
    }

  private:
    static PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded(
            [&]() -> PyObject* {
                std::array<PyObject*, sizeof...(Fields)> slots{};
                if (!params_->bind(args, kwargs, slots)) return nullptr;
                T value{};
                if (!convert(slots, value, std::index_sequence_for<Fields...>())) return nullptr;
                PyObject* obj = type->tp_alloc(type, 0);
                if (obj) new (&value_of<T>(obj)) T(std::move(value));
                return obj;
            },
            nullptr);
    }

    template <std::size_t... I>
    static bool convert(const std::array<PyObject*, sizeof...(Fields)>& slots, T& value,
                        std::index_sequence<I...>) {
        return (convert_argument(*params_, I, slots[I], value.*(Fields::member)) && ...);
    }

    static PyObject* reduce(PyObject* self, PyObject*) {
        return guarded(
            [&]() -> PyObject* {
                PyObject* values[] = {Fields::get(self, nullptr)...};
                Ref fields = Ref::steal(PyTuple_New(sizeof...(Fields)));
                bool complete = static_cast<bool>(fields);
                for (std::size_t i = 0; i < sizeof...(Fields); ++i) {
                    complete = complete && values[i];
                    // The tuple takes each value, also an empty slot, which it skips when freed.
                    if (fields) {
                        PyTuple_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), values[i]);
                    } else {
                        Py_XDECREF(values[i]);
                    }
                }
                return complete ? reduce_value(self, fields.get()) : nullptr;
            },
            nullptr);
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        if constexpr (HoldsReferences<T>) PyObject_GC_UnTrack(self);
        value_of<T>(self).~T();
        type->tp_free(self);
        Py_DECREF(type);
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return value_of<T>(self).traverse(visit, arg);
    }

    static int clear(PyObject* self) {
        value_of<T>(self).clear();
        return 0;
    }

    static inline std::vector<PyGetSetDef> getset_;
    static inline std::vector<PyMethodDef> methods_;
    static inline std::optional<Params<sizeof...(Fields)>> params_;
};

/// Creates the value class of T with the given fields, adds it to module and records it as the
/// class of T (see PyClass). Returns false with an exception set on failure.
template <class T, class... Fields>
bool add_value_class(PyObject* module, const ClassSpec& cls, Fields... fields) {
    PyTypeObject* type = ValueClass<T, Fields...>::add(module, cls, fields...);
    if (!type) return false;
    PyClass<T>::type = type;
    return true;
}

}  // namespace vorn::py
