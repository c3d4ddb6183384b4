/*
 * Exposes manager::IndexManager to Python as vorn_core.IndexManager, and its RefreshResult as a
 * read-only value class. Every method wrapper goes through member, which pulls the core manager
 * and its network runtime out of the Python object and runs the body inside guarded. Each body
 * parses its arguments with a Params table. Loading and refreshing are awaited on the object's
 * runtime through block_on_unlocked, and queries run through run_unlocked. A failed ManagerError
 * becomes a RuntimeError. Nothing is visible to Python until register_refresh_result and
 * register_index_manager have added the types to a module.
 */
#include "python/index_manager.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "manager/index_manager.h"
#include "python/args.h"
#include "python/query_args.h"
#include "python/records.h"
#include "python/runtime_call.h"
#include "python/value_class.h"

namespace vorn::py {

VORN_PY_VALUE_CLASS(manager::RefreshResult);

namespace {

// Passed to block_on_unlocked by load_index and refresh_index alongside the pending operation.
constexpr const char* CLASS_NAME = "IndexManager";

using IndexManagerObject = RuntimeObject<manager::IndexManager>;

// The Python exception of a failed manager operation, chosen here alone: every ManagerError,
// whatever its variant, is a RuntimeError with the error's text.
PyObject* raise_error(const manager::ManagerError& error) {
    return raise_with(PyExc_RuntimeError, error.display());
}

// Shared entry for every method, so each body gets the core and runtime the same way. nullptr is
// the fallback result given to guarded, and it is CPython's signal that an exception is set.
template <class Body>
PyObject* member(PyObject* self, Body body) {
    IndexManagerObject& object = as_runtime_object<manager::IndexManager>(self);
    return guarded([&] { return body(*object.core, *object.runtime); }, nullptr);
}

// Params<4> with 2 required means project_id and project_key must be given. base_url and client_id
// stay empty optionals when omitted and are passed on that way.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params<4> params("IndexManager",
                                      {"project_id", "project_key", "base_url", "client_id"}, 2);
    std::string project_id, project_key;
    std::optional<std::string> base_url, client_id;
    if (!parse_arguments(params, args, kwargs, project_id, project_key, base_url, client_id)) {
        return nullptr;
    }
    // The factory receives the runtime created for this object and hands its address to the
    // manager. The parsed strings are moved in, so they are not used afterwards.
    return new_runtime_object<manager::IndexManager>(type, [&](net::Runtime& runtime) {
        return std::make_unique<manager::IndexManager>(std::move(project_id),
                                                       std::move(project_key), std::move(base_url),
                                                       &runtime, std::move(client_id));
    });
}

PyObject* load_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime& runtime) -> PyObject* {
        static constexpr Params<3> params(
            "load_index", {"index_name", "auto_refresh", "polling_interval_in_seconds"}, 1);
        std::string name;
        std::optional<bool> auto_refresh;
        std::optional<std::uint64_t> secs;
        if (!parse_arguments(params, args, kwargs, name, auto_refresh, secs)) return nullptr;
        // Omitted arguments fall back to no auto-refresh and a 600-second interval, matching the
        // docstring. For example, load_index("docs") becomes core.load_index("docs", false, 600).
        auto loaded = block_on_unlocked(
            runtime,
            core.load_index(std::move(name), auto_refresh.value_or(false), secs.value_or(600)),
            CLASS_NAME);
        // The result has two layers. An empty outer result means the wait itself failed with a
        // Python exception already set. An inner error is a ManagerError, still to be raised.
        if (!loaded) return nullptr;
        if (!*loaded) return raise_error(loaded->error());
        return to_py(**loaded).release();
    });
}

PyObject* unload_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime&) -> PyObject* {
        static constexpr Params<1> params("unload_index", {"index_name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        // Runs directly with the interpreter lock held, unlike load_index, which waits on the
        // runtime.
        const auto unloaded = core.unload_index(name);
        if (!unloaded) return raise_error(unloaded.error());
        Py_RETURN_NONE;
    });
}

PyObject* has_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime&) -> PyObject* {
        static constexpr Params<1> params("has_index", {"index_name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        // The C++ bool becomes Python True or False through PyBool_FromLong.
        return PyBool_FromLong(core.has_index(name));
    });
}

// Converts the arguments of query or query_batch (index_name, text or texts, vector or vectors,
// top_k, alpha, filter) into `q`, then finishes it; false with the Python exception set.
template <class Arguments, class Texts, class Embeddings>
bool parse_query(const Params<6>& params, PyObject* args, PyObject* kwargs, std::string& name,
                 Arguments& q, Texts& texts, Embeddings& embeddings) {
    // The parse result goes into q.finish, so finish learns whether parsing succeeded and can stop
    // early on failure. With 3 required parameters, index_name, the text(s) and the embedding(s)
    // are mandatory. top_k, alpha and filter fill q directly when given.
    return q.finish(parse_arguments(params, args, kwargs, name, texts, embeddings, q.top_k, q.alpha,
                                    q.filter_object));
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime&) -> PyObject* {
        static constexpr Params<6> params(
            "query", {"index_name", "query", "query_embedding", "top_k", "alpha", "filter"}, 3);
        std::string name;
        QueryArguments q;
        if (!parse_query(params, args, kwargs, name, q, q.text, q.embedding)) return nullptr;
        // The query runs with the interpreter lock released. name and q are captured by reference
        // and live in this body until run_unlocked returns.
        auto result = run_unlocked([&] { return core.query(name, q.params()); });
        if (!result) return raise_error(result.error());
        return new_value_object(std::move(*result)).release();
    });
}

PyObject* query_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime&) -> PyObject* {
        static constexpr Params<6> params(
            "query_batch",
            {"index_name", "queries", "query_embeddings", "top_k", "alpha", "filter"}, 3);
        std::string name;
        BatchQueryArguments q;
        if (!parse_query(params, args, kwargs, name, q, q.texts, q.embeddings)) return nullptr;
        // The per-query parameters are built before run_unlocked, while the interpreter lock is
        // still held. Only core.query_batch runs without it.
        const std::vector<search::QueryParams> queries = q.params();
        auto results = run_unlocked([&] { return core.query_batch(name, queries); });
        if (!results) return raise_error(results.error());
        // batch_results_to_py already returns a new reference, so unlike the other methods there
        // is no release().
        return batch_results_to_py(std::move(*results));
    });
}

PyObject* refresh_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime& runtime) -> PyObject* {
        static constexpr Params<1> params("refresh_index", {"index_name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        // A forced refresh is awaited on the object's runtime in the same way as load_index, with
        // the same two-layer result handled below.
        auto refreshed =
            block_on_unlocked(runtime, core.refresh_index(std::move(name)), CLASS_NAME);
        if (!refreshed) return nullptr;
        if (!*refreshed) return raise_error(refreshed->error());
        // The RefreshResult is wrapped in the value class added by register_refresh_result, so
        // that class must be registered for this to succeed.
        return new_value_object(std::move(**refreshed)).release();
    });
}

PyObject* get_index_info(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](manager::IndexManager& core, net::Runtime&) -> PyObject* {
        static constexpr Params<1> params("get_index_info", {"index_name"}, 1);
        std::string name;
        if (!parse_arguments(params, args, kwargs, name)) return nullptr;
        // Answered synchronously from the manager's loaded state, without waiting on the runtime.
        const auto info = core.get_index_info(name);
        if (!info) return raise_error(info.error());
        return to_py(*info).release();
    });
}

// Each docstring opens with "name($self, ...)\n--\n\n", CPython's text-signature form, which
// Python shows as the method's signature. The empty entry at the end terminates the table.
PyMethodDef methods[] = {
    {"load_index", keywords_function(load_index), METH_VARARGS | METH_KEYWORDS,
     "load_index($self, index_name, auto_refresh=False, polling_interval_in_seconds=600)\n--\n\n"
     "Loads an index from the cloud into memory.\n"
     "If the index is already loaded, it will be reloaded (stops any existing polling).\n"
     "Optionally enables auto-refresh polling via options."},
    {"unload_index", keywords_function(unload_index), METH_VARARGS | METH_KEYWORDS,
     "unload_index($self, index_name)\n--\n\n"},
    {"has_index", keywords_function(has_index), METH_VARARGS | METH_KEYWORDS,
     "has_index($self, index_name)\n--\n\n"},
    {"query", keywords_function(query), METH_VARARGS | METH_KEYWORDS,
     "query($self, index_name, query, query_embedding, top_k=5, alpha=0.8, filter=None)\n--\n\n"},
    {"query_batch", keywords_function(query_batch), METH_VARARGS | METH_KEYWORDS,
     "query_batch($self, index_name, queries, query_embeddings, top_k=5, alpha=0.8, "
     "filter=None)\n--\n\n"
     "Runs several queries together on a loaded index, one per text with its own embedding\n"
     "(a 2-D float32 array with one row per text, or a sequence of vectors).\n"
     "Returns a list of `SearchResult` equal, element by element, to what `query` gives for\n"
     "each text and embedding; the queries share one pass over the vectors."},
    {"refresh_index", keywords_function(refresh_index), METH_VARARGS | METH_KEYWORDS,
     "refresh_index($self, index_name)\n--\n\n"
     "Forces an immediate refresh of an index from the cloud."},
    {"get_index_info", keywords_function(get_index_info), METH_VARARGS | METH_KEYWORDS,
     "get_index_info($self, index_name)\n--\n\n"},
    {},
};

}  // namespace

// required = 4 makes all four fields mandatory when RefreshResult is constructed from Python.
// Every field is exposed read-only.
bool register_refresh_result(PyObject* module) {
    using F = manager::RefreshResult;
    return add_value_class<F>(module,
                              {.name = "vorn_core.RefreshResult",
                               .doc = "RefreshResult(index_name, previous_updated_at, "
                                      "new_updated_at, was_updated)\n--\n\n",
                               .required = 4},
                              readonly_field<&F::index_name>("index_name"),
                              readonly_field<&F::previous_updated_at>("previous_updated_at"),
                              readonly_field<&F::new_updated_at>("new_updated_at"),
                              readonly_field<&F::was_updated>("was_updated"));
}

// create serves as tp_new and the templated dealloc_runtime_object as tp_dealloc. The instance
// size is sizeof(IndexManagerObject), which holds the core and runtime. Returns false when
// add_type yields nullptr.
bool register_index_manager(PyObject* module) {
    const ClassSpec cls{
        .name = "vorn_core.IndexManager",
        .doc = "IndexManager(project_id, project_key, base_url=None, client_id=None)\n--\n\n"};
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc,
                      reinterpret_cast<void*>(&dealloc_runtime_object<manager::IndexManager>)},
                     {Py_tp_methods, methods}},
                    sizeof(IndexManagerObject)) != nullptr;
}

}  // namespace vorn::py
