#include "python/index.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/query_args.h"
#include "python/records.h"
#include "python/thread_bound.h"
#include "python/value_class.h"
#include "search/index.h"

namespace vorn::py {
namespace {

constexpr const char* CLASS_NAME = "Index";

struct IndexObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    ThreadBound thread;
    search::Index* core;  // owned
};

IndexObject& as_index(PyObject* self) { return *reinterpret_cast<IndexObject*>(self); }

// Every refusal of the index is about the values it was given.
PyObject* raise_index_error(const search::IndexError& error) {
    return raise_with(PyExc_ValueError, error.display());
}

// Every member first checks the calling thread, then runs body with the core index.
template <class Body>
PyObject* member(PyObject* self, Body body) {
    IndexObject& object = as_index(self);
    if (!object.thread.check(CLASS_NAME)) return nullptr;
    return guarded([&] { return body(*object.core); }, nullptr);
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params<2> params("Index", {"name", "model_id"}, 2);
    std::string name, model_id;
    if (!parse_arguments(params, args, kwargs, name, model_id)) return nullptr;
    const std::optional<search::VornModel> model = search::parse_model(model_id);
    if (!model) {
        return raise_with(PyExc_ValueError,
                          "Invalid VornModel '" + model_id +
                              "'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'.");
    }
    return guarded(
        [&]() -> PyObject* {
            auto core = std::make_unique<search::Index>(std::move(name), *model);
            PyObject* self = type->tp_alloc(type, 0);
            if (!self) return nullptr;
            new (&as_index(self).thread) ThreadBound();
            as_index(self).core = core.release();
            return self;
        },
        nullptr);
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    IndexObject& object = as_index(self);
    object.thread.report_foreign_drop(self, CLASS_NAME);
    delete object.core;
    object.thread.~ThreadBound();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* add_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        static constexpr Params<3> params("add_documents", {"docs", "embeddings", "options"}, 2);
        std::vector<DocumentInfo> documents;
        BorrowedVectors embeddings;
        std::optional<AddDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, documents, embeddings, options)) return nullptr;
        std::optional<bool> upsert;
        if (options) upsert = options->upsert;
        const auto counts = run_unlocked(
            [&] { return index.add_documents(std::move(documents), &embeddings.batch, upsert); });
        if (!counts) return raise_index_error(counts.error());
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts->added),
                             static_cast<unsigned long long>(counts->updated));
    });
}

PyObject* delete_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        static constexpr Params<1> params("delete_documents", {"doc_ids"}, 1);
        std::vector<std::string> ids;
        if (!parse_arguments(params, args, kwargs, ids)) return nullptr;
        const std::size_t removed = run_unlocked([&] { return index.delete_documents(ids); });
        return PyLong_FromSize_t(removed);
    });
}

PyObject* get_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        static constexpr Params<1> params("get_documents", {"options"}, 0);
        std::optional<GetDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, options)) return nullptr;
        std::optional<std::vector<std::string>> ids;
        if (options) ids = options->doc_ids;
        return to_py(index.get_documents(ids)).release();
    });
}

PyObject* get_info(PyObject* self, PyObject*) {
    return member(self, [&](search::Index& index) { return to_py(index.get_info()).release(); });
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        QueryArguments q;
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        auto result = run_unlocked([&] { return index.query(q.params()); });
        if (!result) return raise_index_error(result.error());
        return new_value_object(std::move(*result)).release();
    });
}

PyObject* query_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        BatchQueryArguments q;
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        const std::vector<search::QueryParams> queries = q.params();
        auto results = run_unlocked([&] { return index.query_batch(queries); });
        if (!results) return raise_with(PyExc_ValueError, results.error().display());
        return batch_results_to_py(std::move(*results));
    });
}

PyObject* clear(PyObject* self, PyObject*) {
    return member(self, [&](search::Index& index) {
        run_unlocked([&] { index.clear(); });
        Py_RETURN_NONE;
    });
}

PyObject* serialize(PyObject* self, PyObject*) {
    return member(self, [&](search::Index& index) {
        return new_value_object(run_unlocked([&] { return index.serialize(); })).release();
    });
}

PyObject* deserialize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](search::Index& index) -> PyObject* {
        static constexpr Params<2> params("deserialize", {"data", "documents"}, 2);
        persist::SerializedIndex record;
        std::vector<DocumentInfo> documents;
        if (!parse_arguments(params, args, kwargs, record, documents)) return nullptr;
        const auto restored = run_unlocked(
            [&] { return index.deserialize(std::move(record), std::move(documents)); });
        if (!restored) return raise_index_error(restored.error());
        Py_RETURN_NONE;
    });
}

PyObject* doc_count(PyObject* self, void*) {
    return member(self, [&](search::Index& index) { return PyLong_FromSize_t(index.doc_count()); });
}

PyMethodDef methods[] = {
    {"add_documents", keywords_function(add_documents), METH_VARARGS | METH_KEYWORDS,
     "add_documents($self, docs, embeddings, options=None)\n--\n\n"
     "Add or update documents in the index.\n"
     "\n"
     "Embeddings **must** be precomputed and provided.\n"
     "\n"
     "Returns:\n"
     "    (added, updated)"},
    {"delete_documents", keywords_function(delete_documents), METH_VARARGS | METH_KEYWORDS,
     "delete_documents($self, doc_ids)\n--\n\n"
     "Delete documents by their IDs. Returns the number deleted."},
    {"get_documents", keywords_function(get_documents), METH_VARARGS | METH_KEYWORDS,
     "get_documents($self, options=None)\n--\n\n"
     "Get documents (optionally filtered by IDs)."},
    {"get_info", get_info, METH_NOARGS,
     "get_info($self)\n--\n\n"
     "Get metadata about this index."},
    {"query", keywords_function(query), METH_VARARGS | METH_KEYWORDS,
     "query($self, query, top_k, query_embedding, alpha=None, filter=None)\n--\n\n"
     "Perform a semantic search using a **precomputed** query embedding.\n"
     "\n"
     "Args:\n"
     "    query: The search text.\n"
     "    top_k: Max number of results (default 5).\n"
     "    query_embedding: Precomputed embedding vector for `query`.\n"
     "    alpha: Weight for hybrid search fusion (default 0.8). A value of 0.8 favors\n"
     "        semantic search over keyword search. Higher values (closer to 1.0) give\n"
     "        more weight to semantic search, while lower values (closer to 0.0) favor\n"
     "        keyword search."},
    {"query_batch", keywords_function(query_batch), METH_VARARGS | METH_KEYWORDS,
     "query_batch($self, queries, top_k, query_embeddings, alpha=None, filter=None)\n--\n\n"
     "Run several queries together, one per text, each with its own **precomputed** embedding.\n"
     "\n"
     "The queries share one pass over the stored vectors, so a batch takes far less time than\n"
     "the same queries one by one; each result equals what `query` gives for its text and\n"
     "embedding (same documents, scores and order). Every result reports the time of the\n"
     "whole batch.\n"
     "\n"
     "Args:\n"
     "    queries: The search texts.\n"
     "    top_k: Max number of results per query.\n"
     "    query_embeddings: One embedding per text: a 2-D float32 array with one row per text,\n"
     "        or a sequence of vectors.\n"
     "    alpha: Weight for hybrid search fusion, as in `query` (default 0.8).\n"
     "    filter: Metadata filter applied to every query, as in `query`.\n"
     "\n"
     "Returns:\n"
     "    A list of `SearchResult`, one per text, in the order of `queries`.\n"
     "\n"
     "Raises:\n"
     "    ValueError: when the counts of texts and embeddings differ, or when `query` would\n"
     "        refuse one of the queries (the message starts with the query's position)."},
    {"clear", clear, METH_NOARGS,
     "clear($self)\n--\n\n"
     "Clear all documents and embeddings."},
    {"serialize", serialize, METH_NOARGS,
     "serialize($self)\n--\n\n"
     "Serialize this index to a `SerializedIndex`."},
    {"deserialize", keywords_function(deserialize), METH_VARARGS | METH_KEYWORDS,
     "deserialize($self, data, documents)\n--\n\n"
     "Load serialized metadata/embeddings into this index using full documents."},
    {},
};

PyGetSetDef properties[] = {
    {"doc_count", doc_count, nullptr, "Number of documents in the index.", nullptr},
    {},
};

}  // namespace

bool register_index(PyObject* module) {
    const ClassSpec cls{.name = "vorn_core.Index", .doc = "Index(name, model_id)\n--\n\n"};
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                     {Py_tp_methods, methods},
                     {Py_tp_getset, properties}},
                    sizeof(IndexObject)) != nullptr;
}

}  // namespace vorn::py
