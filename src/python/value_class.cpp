#include "python/value_class.h"

#include <cctype>
#include <cstring>
#include <string>

namespace vorn::py {

const char* short_name(const char* qualified) {
    const char* dot = std::strrchr(qualified, '.');
    return dot ? dot + 1 : qualified;
}

bool add_class_constants(PyTypeObject* type, std::span<const std::string_view> values,
                         ConstantNames names) {
    for (std::string_view text : values) {
        std::string name(text);
        if (names == ConstantNames::upper_case) {
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        Ref value = Ref::steal(
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!value || PyDict_SetItemString(type->tp_dict, name.c_str(), value.get()) < 0) {
            return false;
        }
    }
    PyType_Modified(type);
    return true;
}

PyTypeObject* add_type(PyObject* module, const ClassSpec& cls, unsigned int flags,
                       std::vector<PyType_Slot> slots, std::size_t basicsize) {
    slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    slots.push_back({0, nullptr});
    PyType_Spec type_spec{
        cls.name,
        static_cast<int>(basicsize),
        0,
        static_cast<unsigned int>(flags | Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                  Py_TPFLAGS_IMMUTABLETYPE),
        slots.data(),
    };
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    if (!type || PyModule_AddObjectRef(module, short_name(cls.name), type.get()) < 0) {
        return nullptr;
    }
    // The class lives as long as the process: the module is never unloaded.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace vorn::py
