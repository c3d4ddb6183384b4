// The runtime behind a Python object that talks to the service, and the blocking call into it.
#pragma once

#include <Python.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "net/runtime.h"
#include "python/convert.h"
#include "python/ref.h"

namespace vorn::py {

/// A new runtime with one worker thread per core, or none with RuntimeError "Failed to create
/// runtime: …" set.
std::unique_ptr<net::Runtime> create_runtime();

/// Sets RuntimeError for a call on a runtime created before this process was forked, whose
/// threads are gone; `class_name` names the object's class.
void raise_forked(const char* class_name);

/// How often a blocked call wakes to run Python's signal handlers.
inline constexpr std::chrono::milliseconds SIGNAL_CHECK_PERIOD{100};

/// Releases the interpreter lock for its lifetime, like AllowThreads, and takes it back for a
/// moment on request to run the signal handlers.
class SignalAwareWait {
  public:
    SignalAwareWait() : state_(PyEval_SaveThread()) {}
    ~SignalAwareWait() { PyEval_RestoreThread(state_); }
    SignalAwareWait(const SignalAwareWait&) = delete;
    SignalAwareWait& operator=(const SignalAwareWait&) = delete;

    /// Runs the pending signal handlers, then `also` when given, both with the interpreter lock
    /// taken back for the moment; false when one raised (KeyboardInterrupt on Ctrl-C), its
    /// exception then set.
    bool handlers_passed(const std::function<bool()>& also = {});

  private:
    PyThreadState* state_;
};

/// Runs `task` on `runtime` to its end with the interpreter lock released, so that other Python
/// threads run meanwhile. Returns none with RuntimeError set when the runtime cannot run here
/// (in a forked child). Every SIGNAL_CHECK_PERIOD the signal handlers run, then `on_wake` when
/// given, on this thread with the lock held; when either raises, the task is cancelled (its
/// transfers dropped) and none is returned with that exception set. An exception that ends the
/// task propagates (guarded() maps it).
template <class T>
std::optional<T> block_on_unlocked(net::Runtime& runtime, net::Task<T> task, const char* class_name,
                                   const std::function<bool()>& on_wake = {}) {
    if (runtime.forked()) {
        raise_forked(class_name);
        return std::nullopt;
    }
    SignalAwareWait wait;
    return runtime.block_on_interruptible(std::move(task), SIGNAL_CHECK_PERIOD,
                                          [&] { return wait.handlers_passed(on_wake); });
}

/// The instance layout of a Python class that owns a runtime and a core object running on it.
template <class Core>
struct RuntimeObject {
    PyObject ob_base;       // what PyObject_HEAD declares
    net::Runtime* runtime;  // owned
    Core* core;             // owned; dropped first, as its drop may still post on the runtime
};

template <class Core>
RuntimeObject<Core>& as_runtime_object(PyObject* self) {
    return *reinterpret_cast<RuntimeObject<Core>*>(self);
}

/// A new object of `type` owning a new runtime and the core object that `make(runtime)` returns
/// as a std::unique_ptr<Core> (null with a Python exception set when it cannot be made); null
/// with the exception set on failure.
template <class Core, class Make>
PyObject* new_runtime_object(PyTypeObject* type, Make make) {
    return guarded(
        [&]() -> PyObject* {
            std::unique_ptr<net::Runtime> runtime = create_runtime();
            if (!runtime) return nullptr;
            std::unique_ptr<Core> core = make(*runtime);
            PyObject* self = core ? type->tp_alloc(type, 0) : nullptr;
            if (!self) {
                // Joining the runtime's threads needs no Python.
                run_unlocked([&] {
                    core.reset();
                    runtime.reset();
                });
                return nullptr;
            }
            RuntimeObject<Core>& object = as_runtime_object<Core>(self);
            object.core = core.release();
            object.runtime = runtime.release();
            return self;
        },
        nullptr);
}

/// Drops an object's core, then its runtime. No call can be running (each holds a reference),
/// and the drop may wait for last posts and join threads, so the interpreter lock is released
/// meanwhile.
template <class Core>
void drop_runtime_object(PyObject* self) {
    RuntimeObject<Core>& object = as_runtime_object<Core>(self);
    run_unlocked([&] {
        delete object.core;
        delete object.runtime;
    });
}

/// Frees the memory of an object of a heap type.
inline void free_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

/// The tp_dealloc of a class whose objects own a runtime and a core object.
template <class Core>
void dealloc_runtime_object(PyObject* self) {
    drop_runtime_object<Core>(self);
    free_object(self);
}

}  // namespace vorn::py
