#include "python/thread_bound.h"

#include "python/ref.h"

namespace vorn::py {

namespace {
PyObject* thread_bound_error = nullptr;
}

bool init_thread_bound_error() {
    if (thread_bound_error) return true;
    thread_bound_error = PyErr_NewExceptionWithDoc(
        "vorn_core.ThreadBoundError",
        "An object bound to the thread that created it was used from another thread.",
        PyExc_BaseException, nullptr);
    return thread_bound_error != nullptr;
}

bool add_thread_bound_error(PyObject* module) {
    return PyModule_AddObjectRef(module, "ThreadBoundError", thread_bound_error) == 0;
}

bool ThreadBound::raise_wrong_thread(const char* class_name) {
    PyErr_Format(thread_bound_error,
                 "%s object was used from a thread other than the one that created it", class_name);
    return false;
}

void ThreadBound::report_foreign_drop(PyObject* self, const char* class_name) const {
    if (!bound_ || PyThread_get_thread_ident() == owner_) return;
    // A drop may come while an exception is on its way up: that one must survive the report.
    const PendingErrorAside aside;
    PyErr_Format(thread_bound_error,
                 "%s object is being dropped on a thread other than the one that created it",
                 class_name);
    // The object is mid-destruction and must not be shown; its class names it well enough.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

}  // namespace vorn::py
