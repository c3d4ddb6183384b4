// The Python class Index: a local in-memory index owned by one Python object.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Adds the class Index to module.
bool register_index(PyObject* module);

}  // namespace vorn::py
