// The Python class IndexManager: hosted indexes downloaded into memory and queried locally.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Adds the value class RefreshResult to module.
bool register_refresh_result(PyObject* module);

/// Adds the class IndexManager to module.
bool register_index_manager(PyObject* module);

}  // namespace vorn::py
