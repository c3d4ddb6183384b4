/*
 * Exposes the core cloud management client to Python as ManageClient, together with the value
 * classes its answers come back as. Each method parses its arguments, starts an operation on the
 * object's core client, and runs it to its end through finish without the interpreter lock. finish
 * then turns the result into a Python object or raises RuntimeError. The build-job methods take an
 * optional on_progress callable. ProgressRelay carries reports to it: the core callback queues
 * them on the runtime's threads, and the calling thread drains the queue while it waits and once
 * more after. Job statuses and phases cross into Python only as their wire strings.
 */
#include "python/manage.h"

#include <memory>
#include <mutex>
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
    // The wire string from cloud::wire_name; Python compares it with the JobStatus class
    // constants, which come from cloud::JOB_STATUS_NAMES.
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
    // Left empty when the core report has no phase, because copy_progress only fills it when one
    // is present.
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

/// The on_progress argument of the build-job methods: any callable.
struct ProgressCallable {
    // Stays an empty Ref when on_progress is left out; ProgressRelay takes an empty Ref to mean no
    // callable.
    Ref callable;
};

template <>
struct Converter<ProgressCallable> {
    // Only callability is checked; a callable that cannot take one argument fails later, when
    // deliver calls it, and that failure goes through the relay's failure path.
    static bool from(PyObject* obj, ProgressCallable& out) {
        if (!PyCallable_Check(obj)) {
            raise_expected("a callable", obj);
            return false;
        }
        out.callable = Ref::borrow(obj);
        return true;
    }
};

namespace {

// Names the constructor's parameters and is passed to block_on_unlocked for each blocking call.
constexpr const char* CLASS_NAME = "ManageClient";

// The four fields that a job's status answer and its progress report share, as Python holds them.
template <class Report, class Value>
void copy_progress(const Report& from, Value& to) {
    to.job_id = from.job_id;
    to.status.value = std::string(cloud::wire_name(from.status));
    to.progress = from.progress;
    if (from.current_phase) {
        // With no phase in the report, to.current_phase keeps its default empty optional.
        to.current_phase = JobPhaseValue{std::string(cloud::wire_name(*from.current_phase))};
    }
}

JobProgressValue python_value(const cloud::JobProgress& report) {
    JobProgressValue value;
    copy_progress(report, value);
    return value;
}

// Hands the progress of a build job to an on_progress callable. Reports arrive on the runtime's
// threads and wait in a queue; the calling thread passes them on while it waits and once more at
// the end, so the callable runs on the thread that made the call, with the interpreter lock held,
// in the order of the status answers.
class ProgressRelay {
  public:
    // The queue is created even without a callable; callback and on_wake return empty functions in
    // that case, so the queue then stays unused.
    explicit ProgressRelay(ProgressCallable on_progress)
        : callable_(std::move(on_progress.callable)), queue_(std::make_shared<Queue>()) {}

    // The callback for the core operation: none without a callable.
    cloud::ProgressCallback callback() const {
        // An empty ProgressCallback tells the core operation that nobody wants progress reports.
        if (!callable_) return {};
        // The queue is shared: a report may come while a cancelled task winds down.
        return [queue = queue_](const cloud::JobProgress& report) {
            std::lock_guard lock(queue->mutex);
            queue->reports.push_back(report);
        };
    }

    // What the waiting thread runs on each wake, with the lock held: none without a callable.
    std::function<bool()> on_wake() {
        if (!callable_) return {};
        // Captures this. The function is valid only while the relay lives, which holds because
        // each build method keeps its relay on the stack across finish.
        return [this] { return deliver(); };
    }

    // Calls the callable with each queued report; false with its exception set when it raised.
    bool deliver() {
        // After a failure it returns false without calling again, so a callable that raised is
        // never called a second time. With no callable it returns true.
        if (!callable_ || failed_) return !failed_;
        std::vector<cloud::JobProgress> reports;
        {
            std::lock_guard lock(queue_->mutex);
            // The swap holds the mutex only briefly, so the callable runs without it and the
            // runtime threads can keep pushing. Reports that arrive during delivery wait for the
            // next wake or the final drain.
            reports.swap(queue_->reports);
        }
        for (const cloud::JobProgress& report : reports) {
            // Records the job of the report about to be delivered, so raise_failure can name it if
            // the call raises.
            job_id_ = report.job_id;
            Ref value = new_value_object(python_value(report));
            // A failed value conversion leaves answer empty with its exception set, and it is
            // handled the same as a callable that raised.
            Ref answer =
                value ? Ref::steal(PyObject_CallOneArg(callable_.get(), value.get())) : Ref();
            // Any reports left in this swapped batch are dropped once the callable fails.
            if (!answer) {
                failed_ = true;
                return false;
            }
        }
        return true;
    }

    bool failed() const { return failed_; }

    // Raises RuntimeError naming the job, chained from the callable's pending exception.
    PyObject* raise_failure() const {
        // Chains the new RuntimeError from the exception the callable left pending. If it failed
        // on its first report, job_id_ has already been set from that report.
        return raise_from_pending(PyExc_RuntimeError,
                                  "on_progress raised an exception; build job " + job_id_ +
                                      " may still be running on the service");
    }

  private:
    // Shared between the relay and every callback copy; the mutex guards reports against
    // concurrent pushes from the runtime's threads.
    struct Queue {
        std::mutex mutex;
        std::vector<cloud::JobProgress> reports;
    };
    Ref callable_;
    std::shared_ptr<Queue> queue_;
    std::string job_id_;
    // Set once and never cleared; finish checks it to tell a callable failure apart from the
    // operation's own error.
    bool failed_ = false;
};

// error and the three timestamps are copied as the core gives them; only status and phase are
// converted, in copy_progress.
JobStatusResponseValue python_value(const cloud::JobStatusResponse& response) {
    JobStatusResponseValue value;
    copy_progress(response, value);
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
    // The single place where failures become Python exceptions, so every error reaches Python as a
    // RuntimeError carrying its text.
    return raise_with(PyExc_RuntimeError, message);
}

// Runs an operation of the core client to its end without the interpreter lock, passing its
// progress to `relay` when given, then hands its value to `done`, or raises its error.
template <class T, class Done>
PyObject* finish(PyObject* self, net::Task<Result<T, cloud::CloudError>> task, Done done,
                 ProgressRelay* relay = nullptr) {
    // When a relay is given, its on_wake runs on each wake of the waiting thread and delivers the
    // queued reports with the interpreter lock held.
    std::optional<Result<T, cloud::CloudError>> result =
        block_on_unlocked(*as_client(self).runtime, std::move(task), CLASS_NAME,
                          relay ? relay->on_wake() : std::function<bool()>());
    // Checked before the empty-result case, because a wait stopped by a failing callable must
    // surface as the callable's chained RuntimeError.
    if (relay && relay->failed()) return relay->raise_failure();
    // An empty optional means block_on_unlocked did not produce a result; nullptr is returned with
    // no further exception raised here.
    if (!result) return nullptr;
    // The reports of the last status answers come after the wait.
    if (relay && !relay->deliver()) return relay->raise_failure();
    if (!*result) return raise_error(result->error().display());
    // done receives the value moved out of the Result and must return a new reference, or nullptr
    // with an exception set.
    return done(std::move(**result));
}

template <class T>
PyObject* finish(PyObject* self, net::Task<Result<T, cloud::CloudError>> task,
                 ProgressRelay* relay = nullptr) {
    // release hands the new reference from to_py over to the caller, as finish's contract
    // requires.
    return finish(
        self, std::move(task), [](T value) { return to_py(value).release(); }, relay);
}

template <class Body>
PyObject* member(PyObject* self, Body body) {
    // Wraps the body in guarded with nullptr as its fallback return, and hands it the object's
    // core client.
    return guarded([&] { return body(*as_client(self).core); }, nullptr);
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Two required arguments, project_id and project_key. base_url and client_id stay empty
    // optionals when they are left out.
    static constexpr Params<4> params(CLASS_NAME,
                                      {"project_id", "project_key", "base_url", "client_id"}, 2);
    std::string project_id, project_key;
    std::optional<std::string> base_url, client_id;
    if (!parse_arguments(params, args, kwargs, project_id, project_key, base_url, client_id)) {
        return nullptr;
    }
    return new_runtime_object<cloud::ManageClient>(type, [&](net::Runtime&) {
        // A base_url selects with_base_url. Both paths pass client_id on unchanged, empty or not.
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
        // Three required arguments. The final 3 matches the method table's signature, which puts
        // on_progress after the keyword-only marker.
        static constexpr Params<4> params("create_index",
                                          {"name", "docs", "model_id", "on_progress"}, 3, 3);
        std::string name, model_id;
        std::vector<DocumentInfo> docs;
        ProgressCallable on_progress;
        if (!parse_arguments(params, args, kwargs, name, docs, model_id, on_progress)) {
            return nullptr;
        }
        // The relay must outlive finish, because the on_wake function it hands out captures this.
        ProgressRelay relay(std::move(on_progress));
        return finish(self,
                      client.create_index(std::move(name), std::move(docs), std::move(model_id),
                                          relay.callback()),
                      &relay);
    });
}

PyObject* add_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        // name and docs are required. options is the third positional parameter, and on_progress
        // again follows the keyword-only marker.
        static constexpr Params<4> params("add_docs", {"name", "docs", "options", "on_progress"}, 2,
                                          3);
        std::string name;
        std::vector<DocumentInfo> docs;
        // Stays empty when options is omitted or None. It is passed as is, not moved, unlike the
        // other arguments.
        std::optional<cloud::MutationOptions> options;
        ProgressCallable on_progress;
        if (!parse_arguments(params, args, kwargs, name, docs, options, on_progress)) {
            return nullptr;
        }
        ProgressRelay relay(std::move(on_progress));
        return finish(self,
                      client.add_docs(std::move(name), std::move(docs), options, relay.callback()),
                      &relay);
    });
}

PyObject* delete_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<3> params("delete_docs", {"name", "doc_ids", "on_progress"}, 2, 2);
        std::string name;
        std::vector<std::string> ids;
        ProgressCallable on_progress;
        if (!parse_arguments(params, args, kwargs, name, ids, on_progress)) return nullptr;
        ProgressRelay relay(std::move(on_progress));
        return finish(self, client.delete_docs(std::move(name), std::move(ids), relay.callback()),
                      &relay);
    });
}

PyObject* get_job_status(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](const cloud::ManageClient& client) -> PyObject* {
        static constexpr Params<1> params("get_job_status", {"job_id"}, 1);
        std::string job_id;
        if (!parse_arguments(params, args, kwargs, job_id)) return nullptr;
        // A custom done builds a JobStatusResponseValue, so status and phase appear in Python as
        // JobStatus and JobPhase objects rather than raw strings.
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
        // The default done converts through to_py. For IndexInfo that is the Converter in
        // records.cpp, which stores status as its name string.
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
        // Even a call that succeeds raises when the service reports valid as false, so Python sees
        // RuntimeError for both bad credentials and transport errors.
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

// Each doc string has the "name(signature)\n--\n\n" form, from which CPython builds
// __text_signature__. The empty entry is the sentinel that ends the table.
PyMethodDef methods[] = {
    {"create_index", keywords_function(create_index), METH_VARARGS | METH_KEYWORDS,
     "create_index($self, name, docs, model_id, *, on_progress=None)\n--\n\n"},
    {"add_docs", keywords_function(add_docs), METH_VARARGS | METH_KEYWORDS,
     "add_docs($self, name, docs, options=None, *, on_progress=None)\n--\n\n"},
    {"delete_docs", keywords_function(delete_docs), METH_VARARGS | METH_KEYWORDS,
     "delete_docs($self, name, doc_ids, *, on_progress=None)\n--\n\n"},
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

// The && chain stops at the first failure and leaves the classes added before it on the module.
// MutationOptions alone is left constructible with a writable field, as it is an argument of
// add_docs. The other classes are only handed out by the client.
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
    // The doc string gives the class its constructor signature, matching the parameters create
    // parses.
    const ClassSpec cls{
        .name = "vorn_core.ManageClient",
        .doc = "ManageClient(project_id, project_key, base_url=None, client_id=None)\n--\n\n"};
    // create allocates the object and builds its core client; dealloc_runtime_object releases it.
    // The basic size covers the whole RuntimeObject, and a null return from add_type becomes
    // false.
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc,
                      reinterpret_cast<void*>(&dealloc_runtime_object<cloud::ManageClient>)},
                     {Py_tp_methods, methods}},
                    sizeof(ManageClientObject)) != nullptr;
}

}  // namespace vorn::py
