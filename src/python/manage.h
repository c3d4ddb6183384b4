// The Python class ManageClient and the value classes of the management operations.
#pragma once

#include <Python.h>

namespace vorn::py {

/// Adds JobStatus, JobPhase, JobProgress, MutationResult, MutationOptions, JobStatusResponse and
/// CredentialsInfo to module, in this order.
bool register_manage_types(PyObject* module);

/// Adds the class ManageClient to module.
bool register_manage_client(PyObject* module);

}  // namespace vorn::py
