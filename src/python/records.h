// The Python value classes of the core records (documents, hits, results, index descriptions and
// option records), registered by register_models.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"
#include "persist/serialized_index.h"
#include "python/convert.h"

namespace vorn::py {

/// An index status as Python holds it: any text.
struct IndexStatusValue {
    std::string value;
};

/// IndexInfo as Python holds it: the status as text.
struct IndexInfoValue {
    std::string id;
    std::string name;
    std::string version;
    std::string status;
    std::uint64_t doc_count = 0;
    std::string created_at;
    std::string updated_at;
    ModelRef model;
};

/// Query options, a record for callers only; `filter` is kept as the very object given.
struct QueryOptionsValue {
    std::optional<Vector> embedding;
    std::optional<std::uint64_t> top_k;
    std::optional<float> alpha;
    Ref filter;

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(filter.get());
        return 0;
    }
    void clear() { filter = Ref(); }
};

VORN_PY_VALUE_CLASS(ModelRef);
VORN_PY_VALUE_CLASS(IndexStatusValue);
VORN_PY_VALUE_CLASS(IndexInfoValue);
VORN_PY_VALUE_CLASS(DocumentInfo);
VORN_PY_VALUE_CLASS(QueryResultDocumentInfo);
VORN_PY_VALUE_CLASS(SearchResult);
VORN_PY_VALUE_CLASS(QueryOptionsValue);
VORN_PY_VALUE_CLASS(AddDocumentsOptions);
VORN_PY_VALUE_CLASS(GetDocumentsOptions);
VORN_PY_VALUE_CLASS(persist::SerializedIndex);

/// A core IndexInfo becomes a Python IndexInfo with its status as text.
template <>
struct Converter<IndexInfo> {
    static Ref to(const IndexInfo& info);
};

/// Adds the value classes of the core records to module.
bool register_models(PyObject* module);

/// Adds the dict IndexStatusValues to module.
bool register_index_status_values(PyObject* module);

}  // namespace vorn::py
