// Objects bound to the thread that created them.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Creates the exception class raised when a bound object is used from another thread; it derives
/// from BaseException so that a blanket `except Exception` does not swallow the misuse.
bool init_thread_bound_error();

/// Adds that class to module as ThreadBoundError, so that it can be caught by name.
bool add_thread_bound_error(PyObject* module);

/// Remembers the creating thread of an object and refuses use from any other thread; an object
/// made shared (not bound) accepts every thread.
class ThreadBound {
  public:
    explicit ThreadBound(bool bound = true) : owner_(PyThread_get_thread_ident()), bound_(bound) {}

    /// True on the creating thread (or any, when shared); otherwise raises the thread error
    /// naming class_name.
    bool check(const char* class_name) const {
        return !bound_ || PyThread_get_thread_ident() == owner_ || raise_wrong_thread(class_name);
    }

    /// Reports an unraisable error naming class_name when the object is dropped on a thread other
    /// than its creator. The binding is a rule of the Python class only: the caller releases what
    /// the object owns either way.
    void report_foreign_drop(PyObject* self, const char* class_name) const;

  private:
    static bool raise_wrong_thread(const char* class_name);
    unsigned long owner_;
    bool bound_;
};

}  // namespace vorn::py
