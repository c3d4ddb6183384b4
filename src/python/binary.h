// The module functions that turn a SerializedIndex into container bytes and back.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Adds serializeToBinary, then deserializeFromBinary, to module.
bool register_binary_functions(PyObject* module);

}  // namespace vorn::py
