// The module entry: creation, the registration steps in order, and the constants.
#include <Python.h>

#include <string>

#include "core/endpoints.h"
#include "core/version.h"
#include "python/binary.h"
#include "python/index.h"
#include "python/index_manager.h"
#include "python/log_bridge.h"
#include "python/manage.h"
#include "python/records.h"
#include "python/session_index.h"
#include "python/thread_bound.h"
#include "python/value_class.h"

namespace vorn::py {
namespace {

// The module is created once per process and shared by every later import; its classes are
// process-wide, so a second interpreter cannot be given classes of its own.
PyObject* the_module = nullptr;
// The first interpreter that creates the module. Imports from any other interpreter are refused
// from then on.
PyInterpreterState* owner_interpreter = nullptr;

PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    // Refuses a second interpreter even after the first one's import has finished, because the
    // classes are shared across the whole process.
    if (owner_interpreter && owner_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "vorn_core can be imported by only one interpreter per process, and "
                        "another interpreter has imported it");
        return nullptr;
    }
    owner_interpreter = interpreter;
    // Returns a new reference to the existing module, and exec_module recognizes it and skips
    // registration.
    if (the_module) return Py_NewRef(the_module);
    Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
    // A fresh module named after the spec; a failed attribute lookup returns nullptr with its
    // exception set.
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

bool add_constants(PyObject* module) {
    const std::string sdk_version(SDK_VERSION_NUMBER);
    return PyModule_AddStringConstant(module, "MODEL_DOWNLOAD_URL", model_download_url().c_str()) ==
               0 &&
           PyModule_AddStringConstant(module, "SDK_VERSION_NUMBER", sdk_version.c_str()) == 0 &&
           PyModule_AddStringConstant(module, "CLOUD_API_MANAGE_URL",
                                      cloud_api_manage_url().c_str()) == 0;
}

int exec_module(PyObject* module) {
    // Registration has already run on this object, and running it again would add every class a
    // second time.
    if (module == the_module) return 0;
    // The chain stops at the first failing step. the_module is set only after all steps succeed,
    // so a failed import goes through create and exec again when retried.
    bool ok = install_log_bridge() && init_thread_bound_error() && register_models(module) &&
              register_refresh_result(module) && register_index_status_values(module) &&
              register_binary_functions(module) && register_manage_types(module) &&
              register_index(module) && register_index_manager(module) &&
              register_manage_client(module) && register_session_index(module) &&
              add_constants(module) && add_thread_bound_error(module) &&
              add_rebuild_function(module);
    if (!ok) return -1;
    // Keeps its own reference for the life of the process, so later imports in the same
    // interpreter reuse this module.
    the_module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// m_size is 0, so the module has no per-module state, which fits the process-wide classes
// described above.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vorn_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn::py

// Uses multi-phase initialization: CPython runs create_module and then exec_module through the
// slots.
PyMODINIT_FUNC PyInit_vorn_core() { return PyModuleDef_Init(&vorn::py::module_def); }
