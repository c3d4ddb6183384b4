/*
 * Builds the module's heap types from a spec, adds text constants to classes, and makes value
 * objects picklable. Each value class registers its constructor with register_rebuild.
 * reduce_value then hands pickle the module's _rebuild function together with the class and the
 * field tuple, and _rebuild finds the registered constructor for that class or a base and calls it
 * with the fields as arguments. add_rebuild_function must run before any object is reduced, so
 * that reduce_value has a function to name.
 */
#include "python/value_class.h"

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vorn::py {
namespace {

// Every value class with the constructor that rebuilds its objects; the classes live as long as
// the process.
std::vector<std::pair<PyTypeObject*, newfunc>> rebuilders;
// Holds its own reference for the rest of the process.
PyObject* rebuild_function = nullptr;

PyObject* rebuild(PyObject*, PyObject* args) {
    PyTypeObject* type = nullptr;
    PyObject* fields = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!:_rebuild", &PyType_Type, &type, &PyTuple_Type, &fields)) {
        return nullptr;
    }
    // The first registered class that is the type or one of its bases wins, so a Python subclass
    // is rebuilt by its value base's constructor, with the subclass passed as the type.
    for (const auto& [base, create] : rebuilders) {
        if (PyType_IsSubtype(type, base)) return create(type, fields, nullptr);
    }
    PyErr_Format(PyExc_TypeError, "%s is not a vorn_core value class", type->tp_name);
    return nullptr;
}

PyMethodDef rebuild_def = {"_rebuild", rebuild, METH_VARARGS,
                           "_rebuild(cls, fields, /)\n--\n\n"
                           "Rebuild a pickled value object from its class and field values."};

}  // namespace

void register_rebuild(PyTypeObject* type, newfunc create) { rebuilders.emplace_back(type, create); }

bool add_rebuild_function(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    // The module name becomes the function's __module__, which lets pickle find _rebuild by name
    // when loading.
    Ref function = name ? Ref::steal(PyCFunction_NewEx(&rebuild_def, nullptr, name.get())) : Ref();
    if (!function || PyModule_AddObjectRef(module, "_rebuild", function.get()) < 0) return false;
    rebuild_function = function.release();
    return true;
}

PyObject* reduce_value(PyObject* self, PyObject* fields) {
    // A subclass written in Python keeps its own attributes in an instance dict.
    Ref state;
    // A nonzero dict offset means instances carry a __dict__, as subclasses written in Python do.
    if (Py_TYPE(self)->tp_dictoffset != 0) {
        state = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
        if (!state) return nullptr;
    }
    // An empty dict is left out. For a non-empty one, such as {'tag': 1}, pickle restores it as
    // the third element after the rebuild.
    if (state && PyDict_Check(state.get()) && PyDict_GET_SIZE(state.get()) > 0) {
        return Py_BuildValue("(O(OO)O)", rebuild_function, Py_TYPE(self), fields, state.get());
    }
    return Py_BuildValue("(O(OO))", rebuild_function, Py_TYPE(self), fields);
}

// For example, "vorn_core.SessionIndex" gives "SessionIndex"; a name without a dot is returned
// whole.
const char* short_name(const char* qualified) {
    const char* dot = std::strrchr(qualified, '.');
    return dot ? dot + 1 : qualified;
}

bool add_class_constants(PyTypeObject* type, std::span<const std::string_view> values,
                         ConstantNames names) {
    for (std::string_view text : values) {
        std::string name(text);
        // For example, the value "ready" is stored under READY, while the value itself stays
        // "ready".
        if (names == ConstantNames::upper_case) {
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        Ref value = Ref::steal(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!value || PyDict_SetItemString(type->tp_dict, name.c_str(), value.get()) < 0) {
            return false;
        }
    }
    // The class dict was changed directly, so the type's attribute cache must be invalidated.
    PyType_Modified(type);
    return true;
}

PyTypeObject* add_type(PyObject* module, const ClassSpec& cls, unsigned int flags,
                       std::vector<PyType_Slot> slots, std::size_t basicsize) {
    // The doc slot and the zero slot that ends the list go on the caller's copy of the slots.
    slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    slots.push_back({0, nullptr});
    // Besides the caller's flags, every class can be subclassed and is immutable, so its
    // attributes cannot be set from Python.
    PyType_Spec type_spec{
        cls.name,
        static_cast<int>(basicsize),
        0,
        static_cast<unsigned int>(flags | Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                  Py_TPFLAGS_IMMUTABLETYPE),
        slots.data(),
    };
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    // The class is added to the module under its short name.
    if (!type || PyModule_AddObjectRef(module, short_name(cls.name), type.get()) < 0) {
        return nullptr;
    }
    // The class lives as long as the process: the module is never unloaded.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace vorn::py
