// The Python classes SessionIndex and PushIndexResult: a project-bound local index, loaded from
// and pushed to the service.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Adds the classes SessionIndex and PushIndexResult to module, in this order.
bool register_session_index(PyObject* module);

}  // namespace vorn::py
