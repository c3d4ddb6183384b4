// The query arguments that Index, SessionIndex and IndexManager share, as converted values.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/filter.h"
#include "python/records.h"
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

/// What one query and a batch of queries share: top_k, alpha and the filter.
struct QueryOptions {
    std::optional<std::size_t> top_k;
    // Kept as given until the query is built: only an alpha of exactly 0 lets the embedding be
    // None, and a tiny alpha that rounds to 0 as a 32-bit float is not that.
    std::optional<double> alpha;
    Ref filter_object;
    std::optional<search::MetadataFilter> filter;

    /// Parses the filter dict when one was given; false with the Python exception set.
    bool parse_filter() {
        if (!filter_object) return true;
        filter = parse_metadata_filter(filter_object.get());
        return filter.has_value();
    }

    /// Converts the arguments of a local index's query method (text or texts, top_k, vector or
    /// vectors, alpha=None, filter=None) without finishing; returns what parse_arguments did.
    template <class Text, class Embedding>
    bool parse_local(const Params<5>& params, PyObject* args, PyObject* kwargs, Text& text,
                     Embedding& embedding) {
        std::size_t required_top_k = 0;
        const bool parsed = parse_arguments(params, args, kwargs, text, required_top_k, embedding,
                                            alpha, filter_object);
        top_k = required_top_k;
        return parsed;
    }

    /// The core query of a text and its vector (none for a keyword-only query); the defaults
    /// apply to arguments left out. Valid while this and the vector live.
    search::QueryParams params_for(std::string_view text,
                                   std::optional<std::span<const float>> embedding,
                                   std::size_t default_top_k) const {
        return {.text = text,
                .top_k = top_k.value_or(default_top_k),
                .embedding = embedding,
                .filter = filter ? &*filter : nullptr,
                .alpha = static_cast<float>(alpha.value_or(0.8))};
    }
};

/// Fields filled by parse_arguments, in whatever order a method takes them; then finish() and
/// params().
struct QueryArguments : QueryOptions {
    std::string text;
    QueryEmbedding embedding;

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
        return parsed && parse_filter();
    }

    /// Converts the arguments of a local index's query(query, top_k, query_embedding,
    /// alpha=None, filter=None), then finishes; false with the Python exception set.
    bool parse_local_query(PyObject* args, PyObject* kwargs) {
        static constexpr Params<5> params(
            "query", {"query", "top_k", "query_embedding", "alpha", "filter"}, 3);
        return finish(parse_local(params, args, kwargs, text, embedding));
    }

    /// The core query; the defaults apply to arguments left out. Valid while this lives.
    search::QueryParams params(std::size_t default_top_k = 5) const {
        std::optional<std::span<const float>> vector;
        if (!embedding.none) vector = std::span<const float>(embedding.values);
        return params_for(text, vector, default_top_k);
    }
};

/// The arguments of query_batch: query texts, one vector per text, and the shared options.
struct BatchQueryArguments : QueryOptions {
    std::vector<std::string> texts;
    BorrowedVectors embeddings;

    /// Completes the conversion after parse_arguments (`parsed` is what it returned): checks
    /// that every text has its vector, then parses the filter; false with the Python exception
    /// set.
    bool finish(bool parsed) {
        if (!parsed) return false;
        if (texts.size() != embeddings.batch.size()) {
            PyErr_Format(PyExc_ValueError,
                         "queries and query_embeddings must have the same length: %zu queries, "
                         "%zu embeddings",
                         texts.size(), embeddings.batch.size());
            return false;
        }
        return parse_filter();
    }

    /// Converts the arguments of a local index's query_batch(queries, top_k, query_embeddings,
    /// alpha=None, filter=None), then finishes; false with the Python exception set.
    bool parse_local_query(PyObject* args, PyObject* kwargs) {
        static constexpr Params<5> params(
            "query_batch", {"queries", "top_k", "query_embeddings", "alpha", "filter"}, 3);
        return finish(parse_local(params, args, kwargs, texts, embeddings));
    }

    /// One core query per text. Valid while this lives.
    std::vector<search::QueryParams> params(std::size_t default_top_k = 5) const {
        std::vector<search::QueryParams> queries;
        queries.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            queries.push_back(params_for(texts[i], embeddings.batch.row(i), default_top_k));
        }
        return queries;
    }
};

/// The results of a batch as a list of SearchResult; null with the Python exception set.
inline PyObject* batch_results_to_py(std::vector<SearchResult> results) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        Ref item = new_value_object(std::move(results[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

}  // namespace vorn::py
