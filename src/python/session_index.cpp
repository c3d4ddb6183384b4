/*
 * Exposes the core session index to Python as the class SessionIndex, with PushIndexResult as the
 * value a push returns. Each object owns a runtime and the core session through the RuntimeObject
 * layout, and it is bound to the thread that created it. Every method and property goes through
 * member(), which checks the thread and maps C++ exceptions. Local work (adding, deleting,
 * listing, querying) runs with the interpreter lock released. Loading and pushing block on the
 * runtime, waking to run signal handlers. Core errors become ValueError or RuntimeError, depending
 * on which call failed.
 */
#include "python/session_index.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/query_args.h"
#include "python/records.h"
#include "python/runtime_call.h"
#include "python/thread_bound.h"
#include "python/value_class.h"
#include "session/session_index.h"

namespace vorn::py {

// Lets the push result be handled as a value class here, as the core records are in records.h.
VORN_PY_VALUE_CLASS(session::PushIndexResult);

namespace {

// Names the class in thread-binding errors and in the forked-child error.
constexpr const char* CLASS_NAME = "SessionIndex";

// owner must stay the first member: new_runtime_object and drop_runtime_object reinterpret the
// object as a RuntimeObject and reach runtime and core at its start.
struct SessionIndexObject {
    RuntimeObject<session::SessionIndex> owner;
    ThreadBound thread;
};

// What a session was asked to do when it failed.
enum class Call { Create, AddDocs, Query, LoadIndex, PushIndex };

// The Python exception of a failed session call, chosen here alone: construction, adding and
// querying refuse what they were given (ValueError); loads and pushes fail at the service or on
// what it sent, or find nothing to push (RuntimeError). The message is the error's text.
template <class Error>
PyObject* raise_error(Call call, const Error& error) {
    // The switch covers every Call value, so type is always set before it is used.
    PyObject* type = nullptr;
    switch (call) {
        case Call::Create:
        case Call::AddDocs:
        case Call::Query:
            type = PyExc_ValueError;
            break;
        case Call::LoadIndex:
        case Call::PushIndex:
            type = PyExc_RuntimeError;
            break;
    }
    return raise_with(type, error.display());
}

SessionIndexObject& as_session(PyObject* self) {
    return *reinterpret_cast<SessionIndexObject*>(self);
}

// Every member first checks the calling thread, then runs body with the core session. The
// binding keeps one thread per object and the core calls no Python code, so two members never
// overlap: the exclusive and shared uses of the session need no lock.
template <class Body>
PyObject* member(PyObject* self, Body body) {
    // The thread check comes before anything touches the core, so use from a foreign thread raises
    // ThreadBoundError and leaves the session untouched.
    SessionIndexObject& object = as_session(self);
    if (!object.thread.check(CLASS_NAME)) return nullptr;
    // guarded maps a C++ exception thrown by body into a Python exception and returns null;
    // otherwise body's own result, possibly null with an exception set, passes through.
    return guarded([&] { return body(*object.owner.core, *object.owner.runtime); }, nullptr);
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Four of the five parameters are required; client_id alone may be omitted and then stays
    // empty.
    static constexpr Params<5> params(
        "SessionIndex", {"name", "model_id", "project_id", "project_key", "client_id"}, 4);
    std::string name, model_id, project_id, project_key;
    std::optional<std::string> client_id;
    if (!parse_arguments(params, args, kwargs, name, model_id, project_id, project_key,
                         client_id)) {
        return nullptr;
    }
    PyObject* self = new_runtime_object<session::SessionIndex>(type, [&](net::Runtime& runtime) {
        auto core = session::SessionIndex::create(std::move(name), std::move(model_id),
                                                  std::move(project_id), std::move(project_key),
                                                  std::nullopt, &runtime, std::move(client_id));
        // The exception is set inside make, so new_runtime_object sees a null core and drops the
        // runtime without allocating an object.
        if (!core) raise_error(Call::Create, core.error());
        return core ? std::move(*core) : nullptr;
    });
    // The object's memory comes from tp_alloc rather than a C++ constructor, so the binding is
    // built in place, recording the creating thread, only once allocation has succeeded.
    if (self) new (&as_session(self).thread) ThreadBound();
    return self;
}

void dealloc(PyObject* self) {
    SessionIndexObject& object = as_session(self);
    // The report comes before the drop and does not stop it: the runtime and core are released on
    // any thread.
    object.thread.report_foreign_drop(self, CLASS_NAME);
    drop_runtime_object<session::SessionIndex>(self);
    // Pairs with the placement construction in create, since freeing the memory runs no C++
    // destructor.
    object.thread.~ThreadBound();
    free_object(self);
}

PyObject* add_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) -> PyObject* {
        // docs and embeddings are required, and options may be omitted.
        static constexpr Params<3> params("add_docs", {"docs", "embeddings", "options"}, 2);
        std::vector<DocumentInfo> documents;
        BorrowedVectors embeddings;
        // embeddings is passed on as its batch; documents is moved into the core, as the parsed
        // copy is not used again.
        std::optional<AddDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, documents, embeddings, options)) return nullptr;
        const auto counts = run_unlocked(
            [&] { return core.add_docs(std::move(documents), embeddings.batch, options); });
        if (!counts) return raise_error(Call::AddDocs, counts.error());
        // The result is a pair of counts; for example, 3 new documents and 1 replaced give (3, 1).
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts->added),
                             static_cast<unsigned long long>(counts->updated));
    });
}

PyObject* delete_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) -> PyObject* {
        static constexpr Params<1> params("delete_docs", {"doc_ids"}, 1);
        std::vector<std::string> ids;
        if (!parse_arguments(params, args, kwargs, ids)) return nullptr;
        // Returns how many of the given ids were removed; deletion reports no error.
        const std::size_t removed = run_unlocked([&] { return core.delete_docs(ids); });
        return PyLong_FromSize_t(removed);
    });
}

PyObject* get_docs(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) -> PyObject* {
        static constexpr Params<1> params("get_docs", {"options"}, 0);
        std::optional<GetDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, options)) return nullptr;
        // With no options the core decides which documents to return; the list is converted to
        // Python after the lock is taken back.
        const std::vector<DocumentInfo> docs = run_unlocked([&] { return core.get_docs(options); });
        return to_py(docs).release();
    });
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) -> PyObject* {
        QueryArguments q;
        // Parsing failures leave the Python exception set, and no core work is done.
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        auto result = run_unlocked([&] { return core.query(q.params()); });
        if (!result) return raise_error(Call::Query, result.error());
        // The result is moved into a new Python value object that owns it.
        return new_value_object(std::move(*result)).release();
    });
}

PyObject* query_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) -> PyObject* {
        BatchQueryArguments q;
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        // The parameters are built before the lock is released, because building them may read the
        // parsed Python arguments.
        const std::vector<search::QueryParams> queries = q.params();
        auto results = run_unlocked([&] { return core.query_batch(queries); });
        if (!results) return raise_error(Call::Query, results.error());
        // One result per query, in the order given.
        return batch_results_to_py(std::move(*results));
    });
}

PyObject* load_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](session::SessionIndex& core, net::Runtime& runtime) -> PyObject* {
        static constexpr Params<1> params("load_index", {"index_name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        auto loaded = block_on_unlocked(runtime, core.load_index(std::move(name)), CLASS_NAME);
        // An empty optional means a Python exception is already set (forked child, or a signal
        // handler such as Ctrl-C's KeyboardInterrupt raised and the load was cancelled), so
        // nothing more is raised.
        if (!loaded) return nullptr;
        // The inner value holds the core's outcome: its error becomes RuntimeError, and its
        // success value is a count returned as an int.
        if (!*loaded) return raise_error(Call::LoadIndex, loaded->error());
        return PyLong_FromSize_t(**loaded);
    });
}

PyObject* push_index(PyObject* self, PyObject*) {
    return member(self, [&](session::SessionIndex& core, net::Runtime& runtime) -> PyObject* {
        // Same three outcomes as load_index: a Python exception already set, a core error mapped
        // to RuntimeError, or the push result.
        auto pushed = block_on_unlocked(runtime, core.push_index(), CLASS_NAME);
        if (!pushed) return nullptr;
        if (!*pushed) return raise_error(Call::PushIndex, pushed->error());
        return new_value_object(std::move(**pushed)).release();
    });
}

PyObject* name(PyObject* self, void*) {
    // Even the read-only properties go through member and are refused from a foreign thread.
    return member(self, [&](session::SessionIndex& core, net::Runtime&) {
        return to_py(core.name()).release();
    });
}

PyObject* doc_count(PyObject* self, void*) {
    return member(self, [&](session::SessionIndex& core, net::Runtime&) {
        return PyLong_FromSize_t(core.doc_count());
    });
}

// Each docstring starts with a "name($self, …)\n--\n\n" line, which CPython turns into the
// method's text signature; the empty entry ends the table.
PyMethodDef methods[] = {
    {"add_docs", keywords_function(add_docs), METH_VARARGS | METH_KEYWORDS,
     "add_docs($self, docs, embeddings, options=None)\n--\n\n"},
    {"delete_docs", keywords_function(delete_docs), METH_VARARGS | METH_KEYWORDS,
     "delete_docs($self, doc_ids)\n--\n\n"},
    {"get_docs", keywords_function(get_docs), METH_VARARGS | METH_KEYWORDS,
     "get_docs($self, options=None)\n--\n\n"},
    {"query", keywords_function(query), METH_VARARGS | METH_KEYWORDS,
     "query($self, query, top_k, query_embedding, alpha=None, filter=None)\n--\n\n"},
    {"query_batch", keywords_function(query_batch), METH_VARARGS | METH_KEYWORDS,
     "query_batch($self, queries, top_k, query_embeddings, alpha=None, filter=None)\n--\n\n"
     "Runs several queries together, one per text with its own embedding; returns a list of\n"
     "`SearchResult` equal, element by element, to what `query` gives for each. Each is\n"
     "reported as a query."},
    {"load_index", keywords_function(load_index), METH_VARARGS | METH_KEYWORDS,
     "load_index($self, index_name)\n--\n\n"},
    {"push_index", push_index, METH_NOARGS, "push_index($self)\n--\n\n"},
    {},
};

// No setter is given, so both properties are read-only.
PyGetSetDef properties[] = {
    {"name", name, nullptr, nullptr, nullptr},
    {"doc_count", doc_count, nullptr, nullptr, nullptr},
    {},
};

PyObject* push_result_repr(PyObject* self) {
    return guarded(
        [&]() -> PyObject* {
            const session::PushIndexResult& result = value_of<session::PushIndexResult>(self);
            // For example: PushIndexResult(job_id='j1', index_name='docs', doc_count=5,
            // status='done').
            const std::string text = "PushIndexResult(job_id='" + result.job_id +
                                     "', index_name='" + result.index_name +
                                     "', doc_count=" + std::to_string(result.doc_count) +
                                     ", status='" + result.status + "')";
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        },
        nullptr);
}

}  // namespace

bool register_session_index(PyObject* module) {
    using R = session::PushIndexResult;
    const ClassSpec cls{
        .name = "vorn_core.SessionIndex",
        .doc = "SessionIndex(name, model_id, project_id, project_key, client_id=None)\n--\n\n"};
    // && stops at the first failure, so PushIndexResult is added only when SessionIndex was;
    // SessionIndex is subclassable and sized for its thread binding.
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                     {Py_tp_methods, methods},
                     {Py_tp_getset, properties}},
                    sizeof(SessionIndexObject)) != nullptr &&
           add_value_class<R>(
               module,
               {.name = "vorn_core.PushIndexResult",
                .doc = "",
                .constructible = false,
                .repr = &push_result_repr},
               readonly_field<&R::job_id>("job_id"), readonly_field<&R::index_name>("index_name"),
               readonly_field<&R::doc_count>("doc_count"), readonly_field<&R::status>("status"));
}

}  // namespace vorn::py
