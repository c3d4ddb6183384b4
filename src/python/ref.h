// Owning reference to a Python object, and the guard that releases the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace vorn::py {

/// An owned (strong) reference to a Python object; null when empty.
class Ref {
  public:
    Ref() = default;
    /// Takes over a reference the caller owns (a "new reference" of the C API).
    static Ref steal(PyObject* obj) { return Ref(obj); }
    /// Adds a reference to a borrowed object.
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    /// Hands the reference to the caller (for returning to CPython).
    PyObject* release() { return std::exchange(obj_, nullptr); }

  private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

/// Releases the interpreter lock for its lifetime; core work that may take long runs inside it.
class AllowThreads {
  public:
    AllowThreads() : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

  private:
    PyThreadState* state_;
};

/// Sets aside the exception pending on this thread, if any, and puts it back on destruction, so
/// that Python code can run meanwhile.
class PendingErrorAside {
  public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingErrorAside() : error_(PyErr_GetRaisedException()) {}
    ~PendingErrorAside() { PyErr_SetRaisedException(error_); }
#else
    PendingErrorAside() { PyErr_Fetch(&type_, &error_, &traceback_); }
    ~PendingErrorAside() { PyErr_Restore(type_, error_, traceback_); }
#endif
    PendingErrorAside(const PendingErrorAside&) = delete;
    PendingErrorAside& operator=(const PendingErrorAside&) = delete;

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* error_ = nullptr;
};

/// Runs body without the interpreter lock and returns what it returns.
template <class F>
auto run_unlocked(F&& body) {
    AllowThreads unlocked;
    return body();
}

}  // namespace vorn::py
