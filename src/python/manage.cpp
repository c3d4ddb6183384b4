#include "python/manage.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/manage_client.h"
#include "python/args.h"
#include "python/records.h"
#include "python/runtime_call.h"
#include "python/value_class.h"

namespace vorn::py {

/// A job status as Python holds it: its wire string.
struct JobStatusValue {
    std::string value;
};

/// A job phase as Python holds it: its wire string.
struct JobPhaseValue {
    std::string value;
};

/// JobStatusResponse as Python holds it: status and phase as wire strings, each read of them
/// building a new JobStatus or JobPhase.
struct JobStatusResponseValue {
    std::string job_id;
    JobStatusValue status;
    double progress = 0.0;
    std::optional<JobPhaseValue> current_phase;
    std::optional<std::string> error;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
};

/// JobProgress as Python holds it.
struct JobProgressValue {
    std::string job_id;
    JobStatusValue status;
    double progress = 0.0;
    std::optional<JobPhaseValue> current_phase;
};

/// The project a valid key belongs to.
struct CredentialsInfo {
    std::string project_name;
    std::string project_id;
};

VORN_PY_VALUE_CLASS(JobStatusValue);
VORN_PY_VALUE_CLASS(JobPhaseValue);
VORN_PY_VALUE_CLASS(JobProgressValue);
VORN_PY_VALUE_CLASS(cloud::MutationResult);
VORN_PY_VALUE_CLASS(cloud::MutationOptions);
VORN_PY_VALUE_CLASS(JobStatusResponseValue);
VORN_PY_VALUE_CLASS(CredentialsInfo);

namespace {

constexpr const char* CLASS_NAME = "ManageClient";

JobStatusResponseValue python_value(const cloud::JobStatusResponse& response) {
    JobStatusResponseValue value;
    value.job_id = response.job_id;
    value.status.value = std::string(cloud::wire_name(response.status));
    value.progress = response.progress;
    if (response.current_phase) {
        value.current_phase = JobPhaseValue{std::string(cloud::wire_name(*response.current_phase))};
    }
    value.error = response.error;
    value.created_at = response.created_at;
    value.updated_at = response.updated_at;
    value.completed_at = response.completed_at;
    return value;
}

using ManageClientObject = RuntimeObject<cloud::ManageClient>;

ManageClientObject& as_client(PyObject* self) {
    return as_runtime_object<cloud::ManageClient>(self);
}

// The Python exception of a failed call, chosen here alone: every CloudError, whatever its
// variant, and a negative verdict on the credentials are RuntimeError with their text.
PyObject* raise_error(const std::string& message) {
    return raise_with(PyExc_RuntimeError, message);
}

// Runs an operation of the core client to its end without the interpreter lock, then hands
// its value to `done`, or raises its error.
template <class T, class Done>
PyObject* finish(PyObject* self, net::Task<Result<T, cloud::CloudError>> task, Done done) {
    std::optional<Result<T, cloud::CloudError>> result =
        block_on_unlocked(*as_client(self).runtime, std::move(task), CLASS_NAME);
    if (!result) return nullptr;
    if (!*result) return raise_error(result->error().display());
    return done(std::move(**result));
}

template <class T>
PyObject* finish(PyObject* self, net::Task<Result<T, cloud::CloudError>> task) {
    return finish(self, std::move(task), [](T value) { return to_py(value).release(); });
}

template <class Body>
PyObject* member(PyObject* self, Body body) {
    return guarded([&] { return body(*as_client(self).core); }, nullptr);
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params<4> params(CLASS_NAME,
                                      {"project_id", "project_key", "base_url", "client_id"}, 2);
    std::string project_id, project_key;
    std::optional<std::string> base_url, client_id;
    if (!parse_arguments(params, args, kwargs, project_id, project_key, base_url, client_id)) {
        return nullptr;
    }
    return new_runtime_object<cloud::ManageClient>(type, [&](net::Runtime&) {
        if (base_url) {
            return std::make_unique<cloud::ManageClient>(
                cloud::ManageClient::with_base_url(std::move(project_id), std::move(project_key),
                                                   std::move(*base_url), std::move(client_id)));
        }
        return std::make_unique<cloud::ManageClient>(std::move(project_id), std::move(project_key),
                                                     std::move(client_id));
    });
}

PyObject* create_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<3> params("create_index", {"name", "docs", "model_id"}, 3);
        std::string name, model_id;
        std::vector<DocumentInfo> docs;
        if (!parse_arguments(params, args, kwargs, name, docs, model_id)) return nullptr;
        return finish(self,
                      client.create_index(std::move(name), std::move(docs), std::move(model_id)));
    });
}

PyObject* add_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<3> params("add_docs", {"name", "docs", "options"}, 2);
        std::string name;
        std::vector<DocumentInfo> docs;
        std::optional<cloud::MutationOptions> options;
        if (!parse_arguments(params, args, kwargs, name, docs, options)) return nullptr;
        return finish(self, client.add_docs(std::move(name), std::move(docs), options));
    });
}

PyObject* delete_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<2> params("delete_docs", {"name", "doc_ids"}, 2);
        std::string name;
        std::vector<std::string> ids;
        if (!parse_arguments(params, args, kwargs, name, ids)) return nullptr;
        return finish(self, client.delete_docs(std::move(name), std::move(ids)));
    });
}

PyObject* get_job_status(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<1> params("get_job_status", {"job_id"}, 1);
        std::string job_id;
        if (!parse_arguments(params, args, kwargs, job_id)) return nullptr;
        return finish(self, client.get_job_status(std::move(job_id)),
                      [](const cloud::JobStatusResponse& response) {
                          return new_value_object(python_value(response)).release();
                      });
    });
}

PyObject* get_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<1> params("get_index", {"name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        return finish(self, client.get_index(std::move(name)));
    });
}

PyObject* list_indexes(PyObject* self, PyObject*) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        return finish(self, client.list_indexes());
    });
}

PyObject* delete_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<1> params("delete_index", {"name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        return finish(self, client.delete_index(std::move(name)));
    });
}

PyObject* get_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<2> params("get_docs", {"name", "options"}, 1);
        std::string name;
        std::optional<GetDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, name, options)) return nullptr;
        return finish(self, client.get_docs(std::move(name), std::move(options)));
    });
}

PyObject* validate_credentials(PyObject* self, PyObject*) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        return finish(self, client.validate_credentials(),
                      [](cloud::ValidateCredentialsResponse answer) -> PyObject* {
                          if (!answer.valid) {
                              return raise_error(
                                  "Invalid project credentials: project key does not match the "
                                  "project");
                          }
                          return new_value_object(CredentialsInfo{std::move(answer.project_name),
                                                                  std::move(answer.project_id)})
                              .release();
                      });
    });
}

PyMethodDef methods[] = {
    {"create_index", keywords_function(create_index), METH_VARARGS | METH_KEYWORDS,
     "create_index($self, name, docs, model_id)\n--\n\n"},
    {"add_docs", keywords_function(add_docs), METH_VARARGS | METH_KEYWORDS,
     "add_docs($self, name, docs, options=None)\n--\n\n"},
    {"delete_docs", keywords_function(delete_docs), METH_VARARGS | METH_KEYWORDS,
     "delete_docs($self, name, doc_ids)\n--\n\n"},
    {"get_job_status", keywords_function(get_job_status), METH_VARARGS | METH_KEYWORDS,
     "get_job_status($self, job_id)\n--\n\n"},
    {"get_index", keywords_function(get_index), METH_VARARGS | METH_KEYWORDS,
     "get_index($self, name)\n--\n\n"},
    {"list_indexes", list_indexes, METH_NOARGS, "list_indexes($self)\n--\n\n"},
    {"delete_index", keywords_function(delete_index), METH_VARARGS | METH_KEYWORDS,
     "delete_index($self, name)\n--\n\n"},
    {"get_docs", keywords_function(get_docs), METH_VARARGS | METH_KEYWORDS,
     "get_docs($self, name, options=None)\n--\n\n"},
    {"validate_credentials", validate_credentials, METH_NOARGS,
     "validate_credentials($self)\n--\n\n"},
    {},
};

}  // namespace

bool register_manage_types(PyObject* module) {
    using R = JobStatusResponseValue;
    using P = JobProgressValue;
    using M = cloud::MutationResult;
    return add_value_class<JobStatusValue>(
               module,
               {.name = "vorn_core.JobStatus",
                .doc = "The state of a build job: compare `value` with the class constants.",
                .constructible = false,
                .constants = cloud::JOB_STATUS_NAMES,
                .constant_names = ConstantNames::upper_case},
               readonly_field<&JobStatusValue::value>("value")) &&
           add_value_class<JobPhaseValue>(
               module,
               {.name = "vorn_core.JobPhase",
                .doc = "The step a running build job is in: compare `value` with the class "
                       "constants.",
                .constructible = false,
                .constants = cloud::JOB_PHASE_NAMES,
                .constant_names = ConstantNames::upper_case},
               readonly_field<&JobPhaseValue::value>("value")) &&
           add_value_class<JobProgressValue>(module,
                                             {.name = "vorn_core.JobProgress",
                                              .doc = "Progress of a build job.",
                                              .constructible = false},
                                             readonly_field<&P::job_id>("job_id"),
                                             readonly_field<&P::status>("status"),
                                             readonly_field<&P::progress>("progress"),
                                             readonly_field<&P::current_phase>("current_phase")) &&
           add_value_class<M>(module,
                              {.name = "vorn_core.MutationResult",
                               .doc = "The result of a finished build job.",
                               .constructible = false},
                              readonly_field<&M::job_id>("job_id"),
                              readonly_field<&M::index_name>("index_name"),
                              readonly_field<&M::doc_count>("doc_count")) &&
           add_value_class<cloud::MutationOptions>(
               module,
               {.name = "vorn_core.MutationOptions", .doc = "MutationOptions(upsert=None)\n--\n\n"},
               field<&cloud::MutationOptions::upsert>("upsert")) &&
           add_value_class<R>(
               module,
               {.name = "vorn_core.JobStatusResponse",
                .doc = "The status of a build job.",
                .constructible = false},
               readonly_field<&R::job_id>("job_id"), readonly_field<&R::status>("status"),
               readonly_field<&R::progress>("progress"),
               readonly_field<&R::current_phase>("current_phase"),
               readonly_field<&R::error>("error"), readonly_field<&R::created_at>("created_at"),
               readonly_field<&R::updated_at>("updated_at"),
               readonly_field<&R::completed_at>("completed_at")) &&
           add_value_class<CredentialsInfo>(
               module,
               {.name = "vorn_core.CredentialsInfo",
                .doc = "The project that validated credentials belong to.",
                .constructible = false},
               readonly_field<&CredentialsInfo::project_name>("project_name"),
               readonly_field<&CredentialsInfo::project_id>("project_id"));
}

bool register_manage_client(PyObject* module) {
    const ClassSpec cls{
        .name = "vorn_core.ManageClient",
        .doc = "ManageClient(project_id, project_key, base_url=None, client_id=None)\n--\n\n"};
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc,
                      reinterpret_cast<void*>(&dealloc_runtime_object<cloud::ManageClient>)},
                     {Py_tp_methods, methods}},
                    sizeof(ManageClientObject)) != nullptr;
}

}  // namespace vorn::py
