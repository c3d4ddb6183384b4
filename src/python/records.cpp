/*
 * Bridges the core's index records to Python. An IndexInfo becomes an IndexInfoValue whose status
 * is stored as a name string, and the module gets an IndexStatusValues dict of those names. The
 * value classes of the records are registered as well. For each class, .required gives the number
 * of leading constructor parameters that have no default, as the doc strings show: DocumentInfo's
 * required of 2 covers id and text, leaving metadata and embedding optional.
 */
#include "python/records.h"

#include "python/value_class.h"

namespace vorn::py {

Ref Converter<IndexInfo>::to(const IndexInfo& info) {
    // This is aggregate initialization by position, so the order of this list must follow the
    // order of IndexInfoValue's members.
    return new_value_object(IndexInfoValue{
        info.id,
        info.name,
        info.version,
        std::string(status_name(info.status)),
        info.doc_count,
        info.created_at,
        info.updated_at,
        info.model,
    });
}

bool register_index_status_values(PyObject* module) {
    // Maps each status name to itself, using the same string object as both key and value.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return false;
    for (std::string_view name : INDEX_STATUS_NAMES) {
        Ref text = Ref::steal(
            PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        // On failure the Ref drops the partly filled dict, and the exception Python set is left in
        // place.
        if (!text || PyDict_SetItem(dict.get(), text.get(), text.get()) < 0) return false;
    }
    // PyModule_AddObjectRef does not steal the reference, so the Ref still releases this
    // function's own reference.
    return PyModule_AddObjectRef(module, "IndexStatusValues", dict.get()) == 0;
}

bool register_models(PyObject* module) {
    using D = DocumentInfo;
    using Q = QueryResultDocumentInfo;
    using R = SearchResult;
    using I = IndexInfoValue;
    using O = QueryOptionsValue;
    using S = persist::SerializedIndex;
    // The && chain stops at the first failure. The classes here are constructible with writable
    // fields, and IndexStatus takes its constants from INDEX_STATUS_NAMES, the same list that
    // fills IndexStatusValues.
    return add_value_class<ModelRef>(module,
                                     {.name = "vorn_core.ModelRef",
                                      .doc = "ModelRef(id, version)\n--\n\n",
                                      .required = 2},
                                     field<&ModelRef::id>("id"),
                                     field<&ModelRef::version>("version")) &&
           add_value_class<IndexStatusValue>(module,
                                             {.name = "vorn_core.IndexStatus",
                                              .doc = "IndexStatus(value)\n--\n\n",
                                              .required = 1,
                                              .constants = INDEX_STATUS_NAMES},
                                             field<&IndexStatusValue::value>("value")) &&
           add_value_class<IndexInfoValue>(
               module,
               {.name = "vorn_core.IndexInfo",
                .doc = "IndexInfo(id, name, version, status, doc_count, created_at, updated_at, "
                       "model)\n--\n\n",
                .required = 8},
               field<&I::id>("id"), field<&I::name>("name"), field<&I::version>("version"),
               field<&I::status>("status", "Stored as string; see PyIndexStatus for constants."),
               field<&I::doc_count>("doc_count"), field<&I::created_at>("created_at"),
               field<&I::updated_at>("updated_at"), field<&I::model>("model")) &&
           add_value_class<DocumentInfo>(
               module,
               {.name = "vorn_core.DocumentInfo",
                .doc = "DocumentInfo(id, text, metadata=None, embedding=None)\n--\n\n",
                .required = 2},
               field<&D::id>("id"), field<&D::text>("text"), field<&D::metadata>("metadata"),
               field<&D::embedding>("embedding")) &&
           add_value_class<QueryResultDocumentInfo>(
               module,
               {.name = "vorn_core.QueryResultDocumentInfo",
                .doc = "QueryResultDocumentInfo(id, text, metadata=None, score=0.0)\n--\n\n",
                .required = 2},
               field<&Q::id>("id"), field<&Q::text>("text"), field<&Q::metadata>("metadata"),
               field<&Q::score>("score")) &&
           add_value_class<SearchResult>(
               module,
               {.name = "vorn_core.SearchResult",
                .doc = "SearchResult(docs, query, index_name=None, time_taken_ms=None)\n--\n\n",
                .required = 2},
               field<&R::docs>("docs"), field<&R::query>("query"),
               field<&R::index_name>("index_name"), field<&R::time_taken_ms>("time_taken_ms")) &&
           add_value_class<QueryOptionsValue>(
               module,
               {.name = "vorn_core.QueryOptions",
                .doc = "QueryOptions(embedding=None, top_k=None, alpha=None, filter=None)\n--\n\n"},
               field<&O::embedding>("embedding"), field<&O::top_k>("top_k"),
               field<&O::alpha>("alpha"), field<&O::filter>("filter")) &&
           add_value_class<AddDocumentsOptions>(module,
                                                {.name = "vorn_core.AddDocumentsOptions",
                                                 .doc = "AddDocumentsOptions(upsert=True)\n--\n\n"},
                                                field<&AddDocumentsOptions::upsert>("upsert")) &&
           add_value_class<GetDocumentsOptions>(
               module,
               {.name = "vorn_core.GetDocumentsOptions",
                .doc = "GetDocumentsOptions(doc_ids=None)\n--\n\n"},
               field<&GetDocumentsOptions::doc_ids>("doc_ids")) &&
           add_value_class<S>(
               module,
               {.name = "vorn_core.SerializedIndex",
                .doc =
                    "SerializedIndex(name, version, model, dimension, embeddings, doc_ids)\n--\n\n",
                .required = 6},
               field<&S::name>("name"), field<&S::version>("version"), field<&S::model>("model"),
               field<&S::dimension>("dimension"), field<&S::embeddings>("embeddings"),
               field<&S::doc_ids>("doc_ids"));
}

}  // namespace vorn::py
