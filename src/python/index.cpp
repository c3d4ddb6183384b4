#include "python/index.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/binary.h"
#include "python/query_args.h"
#include "python/records.h"
#include "python/thread_bound.h"
#include "python/value_class.h"
#include "search/index.h"

namespace vorn::py {

/// What Index.deserialize restores from: a SerializedIndex, or the bytes of its container in any
/// buffer, read after the call's arguments are converted.
struct SnapshotArgument {
    std::optional<persist::SerializedIndex> record;
    BufferArgument container;
};

template <>
struct Converter<SnapshotArgument> {
    static bool from(PyObject* obj, SnapshotArgument& out) {
        if (!PyObject_TypeCheck(obj, PyClass<persist::SerializedIndex>::type) &&
            PyObject_CheckBuffer(obj)) {
            return out.container.take(obj);
        }
        out.record.emplace();
        return from_py(obj, *out.record);
    }
};

/// A file path: str, bytes or os.PathLike, in the file system's encoding; the object given is
/// kept to name the file in an OSError.
struct FilePath {
    std::string path;
    Ref given;
};

template <>
struct Converter<FilePath> {
    static bool from(PyObject* obj, FilePath& out) {
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(obj, &encoded)) return false;
        Ref bytes = Ref::steal(encoded);
        out.path.assign(PyBytes_AS_STRING(encoded),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        out.given = Ref::borrow(obj);
        return true;
    }
};

namespace {

constexpr const char* CLASS_NAME = "Index";

struct IndexObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    ThreadBound thread;
    bool shared;  // made with check_same_thread=False
    // Reads and queries hold it shared, changes alone, so that a query of an index shared between
    // threads sees each change wholly or not at all. It is only ever waited for without the
    // interpreter lock, so a wait holds up no other Python thread, and every holder lets go of it
    // before it takes the interpreter lock back, so the two locks cannot deadlock.
    std::shared_mutex lock;
    search::Index* core;  // owned
};

IndexObject& as_index(PyObject* self) { return *reinterpret_cast<IndexObject*>(self); }

// The live shared indexes. A fork must not copy one whose lock another thread holds: the child
// would find it locked for good, perhaps halfway through a change. So before os.fork the forking
// thread takes every such lock alone, waiting for the calls in progress to end (they end without
// the interpreter lock), and lets go after it: the parent unlocks, the child makes new locks (the
// lock knows its owner by a thread id that the child's thread no longer has). Both are changed
// and read with the interpreter lock held only.
std::unordered_set<IndexObject*> shared_indexes;
// The indexes locked for a fork, kept alive until it is done.
std::vector<Ref> locked_for_fork;

PyObject* lock_shared_indexes(PyObject*, PyObject*) {
    // The interpreter lock is let go while waiting, so other threads may make new shared indexes
    // meanwhile: those are locked in the next round, until a round finds none.
    std::unordered_set<IndexObject*> locked;
    for (;;) {
        std::vector<IndexObject*> more;
        for (IndexObject* object : shared_indexes) {
            if (locked.contains(object)) continue;
            more.push_back(object);
            locked_for_fork.push_back(Ref::borrow(reinterpret_cast<PyObject*>(object)));
        }
        if (more.empty()) break;
        run_unlocked([&] {
            for (IndexObject* object : more) object->lock.lock();
        });
        locked.insert(more.begin(), more.end());
    }
    Py_RETURN_NONE;
}

PyObject* unlock_shared_indexes(PyObject*, PyObject*) {
    const std::vector<Ref> locked = std::exchange(locked_for_fork, {});
    for (const Ref& object : locked) as_index(object.get()).lock.unlock();
    Py_RETURN_NONE;
}

PyObject* renew_shared_locks(PyObject*, PyObject*) {
    const std::vector<Ref> locked = std::exchange(locked_for_fork, {});
    for (const Ref& object : locked) new (&as_index(object.get()).lock) std::shared_mutex();
    Py_RETURN_NONE;
}

PyMethodDef fork_hooks[] = {
    {"_lock_shared_indexes", lock_shared_indexes, METH_NOARGS, nullptr},
    {"_unlock_shared_indexes", unlock_shared_indexes, METH_NOARGS, nullptr},
    {"_renew_shared_locks", renew_shared_locks, METH_NOARGS, nullptr},
};

// Registers the hooks with os.register_at_fork, which runs them around every os.fork (and so
// around multiprocessing's forks), before the worker pool's own hooks shut the pool down.
bool register_fork_hooks() {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref register_at_fork =
        os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
    if (!register_at_fork) return false;
    Ref lock = Ref::steal(PyCFunction_New(&fork_hooks[0], nullptr));
    Ref unlock = Ref::steal(PyCFunction_New(&fork_hooks[1], nullptr));
    Ref renew = Ref::steal(PyCFunction_New(&fork_hooks[2], nullptr));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kwargs = lock && unlock && renew && args
                     ? Ref::steal(Py_BuildValue("{sOsOsO}", "before", lock.get(), "after_in_parent",
                                                unlock.get(), "after_in_child", renew.get()))
                     : Ref();
    return kwargs && Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
}

// Runs body(index) for reading, without the interpreter lock; readers run side by side.
template <class Body>
auto read(IndexObject& object, Body body) {
    return run_unlocked([&] {
        std::shared_lock hold(object.lock);
        return body(std::as_const(*object.core));
    });
}

// Runs body(index) for a change, without the interpreter lock and alone.
template <class Body>
auto write(IndexObject& object, Body body) {
    return run_unlocked([&] {
        std::unique_lock hold(object.lock);
        return body(*object.core);
    });
}

// Every refusal of the index is about the values it was given.
PyObject* raise_index_error(const search::IndexError& error) {
    return raise_with(PyExc_ValueError, error.display());
}

// A file that cannot be written or read is an OSError of its errno, naming the path given; a file
// that is not a saved index (or an index that cannot be laid out in one) is a ValueError.
PyObject* raise_saved_index_error(const persist::SavedIndexError& error, const FilePath& path) {
    if (const auto* system = std::get_if<persist::SavedIndexError::System>(&error.variant())) {
        errno = system->error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.given.get());
    }
    return raise_with(PyExc_ValueError, error.display());
}

// Every member first checks the calling thread, then runs body with the object.
template <class Body>
PyObject* member(PyObject* self, Body body) {
    IndexObject& object = as_index(self);
    if (!object.thread.check(CLASS_NAME)) return nullptr;
    return guarded([&] { return body(object); }, nullptr);
}

// A new object of `type` owning core; bound to the calling thread unless `shared`.
PyObject* new_index_object(PyTypeObject* type, std::unique_ptr<search::Index> core, bool shared) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    IndexObject& object = as_index(self);
    new (&object.thread) ThreadBound(!shared);
    new (&object.lock) std::shared_mutex();
    object.shared = shared;
    object.core = core.release();
    if (shared) shared_indexes.insert(&object);
    return self;
}

PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params<3> params("Index", {"name", "model_id", "check_same_thread"}, 2, 2);
    std::string name, model_id;
    bool check_same_thread = true;
    if (!parse_arguments(params, args, kwargs, name, model_id, check_same_thread)) return nullptr;
    const std::optional<search::VornModel> model = search::parse_model(model_id);
    if (!model) {
        return raise_with(PyExc_ValueError,
                          "Invalid VornModel '" + model_id +
                              "'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'.");
    }
    return guarded(
        [&]() -> PyObject* {
            return new_index_object(type, std::make_unique<search::Index>(std::move(name), *model),
                                    !check_same_thread);
        },
        nullptr);
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    IndexObject& object = as_index(self);
    object.thread.report_foreign_drop(self, CLASS_NAME);
    if (object.shared) shared_indexes.erase(&object);
    // No call is running: each holds a reference.
    delete object.core;
    object.lock.~shared_mutex();
    object.thread.~ThreadBound();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* add_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        static constexpr Params<3> params("add_documents", {"docs", "embeddings", "options"}, 2);
        std::vector<DocumentInfo> documents;
        BorrowedVectors embeddings;
        std::optional<AddDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, documents, embeddings, options)) return nullptr;
        std::optional<bool> upsert;
        if (options) upsert = options->upsert;
        const auto counts = write(object, [&](search::Index& index) {
            return index.add_documents(std::move(documents), &embeddings.batch, upsert);
        });
        if (!counts) return raise_index_error(counts.error());
        return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts->added),
                             static_cast<unsigned long long>(counts->updated));
    });
}

PyObject* delete_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        static constexpr Params<1> params("delete_documents", {"doc_ids"}, 1);
        std::vector<std::string> ids;
        if (!parse_arguments(params, args, kwargs, ids)) return nullptr;
        const std::size_t removed =
            write(object, [&](search::Index& index) { return index.delete_documents(ids); });
        return PyLong_FromSize_t(removed);
    });
}

PyObject* get_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        static constexpr Params<1> params("get_documents", {"options"}, 0);
        std::optional<GetDocumentsOptions> options;
        if (!parse_arguments(params, args, kwargs, options)) return nullptr;
        std::optional<std::vector<std::string>> ids;
        if (options) ids = options->doc_ids;
        return to_py(read(object,
                          [&](const search::Index& index) { return index.get_documents(ids); }))
            .release();
    });
}

PyObject* get_info(PyObject* self, PyObject*) {
    return member(self, [&](IndexObject& object) {
        return to_py(read(object, [](const search::Index& index) { return index.get_info(); }))
            .release();
    });
}

PyObject* query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        QueryArguments q;
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        auto result =
            read(object, [&](const search::Index& index) { return index.query(q.params()); });
        if (!result) return raise_index_error(result.error());
        return new_value_object(std::move(*result)).release();
    });
}

PyObject* query_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        BatchQueryArguments q;
        if (!q.parse_local_query(args, kwargs)) return nullptr;
        const std::vector<search::QueryParams> queries = q.params();
        auto results =
            read(object, [&](const search::Index& index) { return index.query_batch(queries); });
        if (!results) return raise_with(PyExc_ValueError, results.error().display());
        return batch_results_to_py(std::move(*results));
    });
}

PyObject* clear(PyObject* self, PyObject*) {
    return member(self, [&](IndexObject& object) {
        write(object, [](search::Index& index) { index.clear(); });
        Py_RETURN_NONE;
    });
}

PyObject* serialize(PyObject* self, PyObject*) {
    return member(self, [&](IndexObject& object) {
        return new_value_object(
                   read(object, [](const search::Index& index) { return index.serialize(); }))
            .release();
    });
}

PyObject* deserialize(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        static constexpr Params<2> params("deserialize", {"data", "documents"}, 2);
        SnapshotArgument data;
        std::vector<DocumentInfo> documents;
        if (!parse_arguments(params, args, kwargs, data, documents)) return nullptr;
        if (!data.record && !(data.record = read_container(data.container))) return nullptr;
        const auto restored = write(object, [&](search::Index& index) {
            return index.deserialize(std::move(*data.record), std::move(documents));
        });
        if (!restored) return raise_index_error(restored.error());
        Py_RETURN_NONE;
    });
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return member(self, [&](IndexObject& object) -> PyObject* {
        static constexpr Params<1> params("save", {"path"}, 1);
        FilePath path;
        if (!parse_arguments(params, args, kwargs, path)) return nullptr;
        // Queries go on meanwhile; changes wait until the file is written.
        const auto saved = read(object, [&](const search::Index& index) {
            return persist::save_index(index.saved_view(), path.path);
        });
        if (!saved) return raise_saved_index_error(saved.error(), path);
        Py_RETURN_NONE;
    });
}

PyObject* load(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
            static constexpr Params<2> params("load", {"path", "check_same_thread"}, 1, 1);
            FilePath path;
            bool check_same_thread = true;
            if (!parse_arguments(params, args, kwargs, path, check_same_thread)) return nullptr;
            auto index = run_unlocked([&] { return search::Index::load(path.path); });
            if (!index) return raise_saved_index_error(index.error(), path);
            return new_index_object(reinterpret_cast<PyTypeObject*>(cls),
                                    std::make_unique<search::Index>(std::move(*index)),
                                    !check_same_thread);
        },
        nullptr);
}

PyObject* doc_count(PyObject* self, void*) {
    return member(self, [&](IndexObject& object) {
        return PyLong_FromSize_t(
            read(object, [](const search::Index& index) { return index.doc_count(); }));
    });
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
    {"save", keywords_function(save), METH_VARARGS | METH_KEYWORDS,
     "save($self, path)\n--\n\n"
     "Save everything this index holds to one file at `path` (str or os.PathLike).\n"
     "\n"
     "The file is written beside `path` under a temporary name, flushed to the disk and\n"
     "renamed, so `path` never names a partly written file."},
    {"load", keywords_function(load), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load($cls, path, *, check_same_thread=True)\n--\n\n"
     "Load an index saved by `save`.\n"
     "\n"
     "Raises ValueError naming the problem when the file is damaged, truncated or of a\n"
     "newer format, and OSError when it cannot be read."},
    {},
};

PyGetSetDef properties[] = {
    {"doc_count", doc_count, nullptr, "Number of documents in the index.", nullptr},
    {},
};

}  // namespace

bool register_index(PyObject* module) {
    const ClassSpec cls{.name = "vorn_core.Index",
                        .doc = "Index(name, model_id, *, check_same_thread=True)\n--\n\n"};
    if (!register_fork_hooks()) return false;
    return add_type(module, cls, 0,
                    {{Py_tp_new, reinterpret_cast<void*>(&create)},
                     {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                     {Py_tp_methods, methods},
                     {Py_tp_getset, properties}},
                    sizeof(IndexObject)) != nullptr;
}

}  // namespace vorn::py
