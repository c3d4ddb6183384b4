// Objects bound to the thread that created them.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Creates the exception class raised when a bound object is used from another thread; it derives
/// from BaseException so that a blanket `except Exception` does not swallow the misuse.
bool init_thread_bound_error();

/// Remembers the creating thread of an object and refuses use from any other thread.
class ThreadBound {
  public:
    ThreadBound() : owner_(PyThread_get_thread_ident()) {}

    /// True on the creating thread; otherwise raises the thread error naming class_name.
    bool check(const char* class_name) const {
        return PyThread_get_thread_ident() == owner_ || raise_wrong_thread(class_name);
    }

    /// Reports an unraisable error naming class_name when the object is dropped on a thread other
    /// than its creator. The binding is a rule of the Python class only: the caller releases what
    /// the object owns either way.
    void report_foreign_drop(PyObject* self, const char* class_name) const;

  private:
    static bool raise_wrong_thread(const char* class_name);
    unsigned long owner_;
};

}  // namespace vorn::py
