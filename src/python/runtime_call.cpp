/*
 * Builds the runtime behind the Python service objects, turning a construction failure into
 * RuntimeError; briefly retakes the interpreter lock during a blocked wait to run signal handlers;
 * and raises the error for use in a forked child.
 */
#include "python/runtime_call.h"

#include <exception>
#include <string>

namespace vorn::py {

std::unique_ptr<net::Runtime> create_runtime() {
    try {
        return std::make_unique<net::Runtime>();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError,
                        (std::string("Failed to create runtime: ") + e.what()).c_str());
        return nullptr;
    }
}

bool SignalAwareWait::handlers_passed(const std::function<bool()>& also) {
    // The lock is taken back because signal handlers and `also` run Python code; it is released
    // again before returning, so the wait goes on unlocked.
    PyEval_RestoreThread(state_);
    const bool passed = PyErr_CheckSignals() == 0 && (!also || also());
    state_ = PyEval_SaveThread();
    return passed;
}

void raise_forked(const char* class_name) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s was created before this process was forked and cannot be used in the "
                 "child; create a new one here",
                 class_name);
}

}  // namespace vorn::py
