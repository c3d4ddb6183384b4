// The query arguments that Index, SessionIndex and IndexManager share, as converted values.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/records.h"
#include "python/args.h"
#include "python/filter.h"
#include "python/ref.h"
#include "search/index.h"

namespace vorn::py {

/// A query embedding, or None: a keyword-only query (alpha exactly 0) needs no vector.
struct QueryEmbedding {
    Vector values;
    bool none = false;
};

template <>
struct Converter<QueryEmbedding> {
    static bool from(PyObject* obj, QueryEmbedding& out) {
        out.none = obj == Py_None;
        return out.none || from_py(obj, out.values);
    }
};

/// Fields filled by parse_arguments, in whatever order a method takes them; then finish() and
/// params().
struct QueryArguments {
    std::string text;
    std::optional<std::size_t> top_k;
    QueryEmbedding embedding;
    // Kept as given until the query is built: only an alpha of exactly 0 lets the embedding be
    // None, and a tiny alpha that rounds to 0 as a 32-bit float is not that.
    std::optional<double> alpha;
    Ref filter_object;
    std::optional<search::MetadataFilter> filter;

    /// Completes the conversion after parse_arguments (`parsed` is what it returned): refuses a
    /// None embedding unless alpha is exactly 0, exactly as a None of a vector argument has
    /// always been refused (also when a later argument failed, as the embedding comes first),
    /// then parses the filter dict when one was given. False with the Python exception set.
    bool finish(bool parsed) {
        if (embedding.none && !(parsed && alpha && *alpha == 0)) {
            PyErr_Clear();
            Vector refused;
            from_py(Py_None, refused);
            prefix_argument_error("query_embedding");
            return false;
        }
        if (!parsed) return false;
        if (!filter_object) return true;
        filter = parse_metadata_filter(filter_object.get());
        return filter.has_value();
    }

    /// Converts the arguments of a local index's query(query, top_k, query_embedding,
    /// alpha=None, filter=None), then finishes; false with the Python exception set.
    bool parse_local_query(PyObject* args, PyObject* kwargs) {
        static constexpr Params<5> params(
            "query", {"query", "top_k", "query_embedding", "alpha", "filter"}, 3);
        std::size_t required_top_k = 0;
        const bool parsed = parse_arguments(params, args, kwargs, text, required_top_k, embedding,
                                            alpha, filter_object);
        top_k = required_top_k;
        return finish(parsed);
    }

    /// The core query; the defaults apply to arguments left out. Valid while this lives.
    search::QueryParams params(std::size_t default_top_k = 5) const {
        search::QueryParams query{.text = text,
                                  .top_k = top_k.value_or(default_top_k),
                                  .embedding = std::nullopt,
                                  .filter = filter ? &*filter : nullptr,
                                  .alpha = static_cast<float>(alpha.value_or(0.8))};
        if (!embedding.none) query.embedding = std::span<const float>(embedding.values);
        return query;
    }
};

}  // namespace vorn::py
