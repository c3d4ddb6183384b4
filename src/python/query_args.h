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

/// Fields filled by parse_arguments, in whatever order a method takes them; then prepare() and
/// params().
struct QueryArguments {
    std::string text;
    std::optional<std::size_t> top_k;
    Vector embedding;
    std::optional<float> alpha;
    Ref filter_object;
    std::optional<search::MetadataFilter> filter;

    /// Parses the filter dict when one was given; false with the Python exception set.
    bool prepare() {
        if (!filter_object) return true;
        filter = parse_metadata_filter(filter_object.get());
        return filter.has_value();
    }

    /// Converts the arguments of a local index's query(query, top_k, query_embedding,
    /// alpha=None, filter=None), then prepares; false with the Python exception set.
    bool parse_local_query(PyObject* args, PyObject* kwargs) {
        static constexpr Params<5> params(
            "query", {"query", "top_k", "query_embedding", "alpha", "filter"}, 3);
        std::size_t required_top_k = 0;
        if (!parse_arguments(params, args, kwargs, text, required_top_k, embedding, alpha,
                             filter_object)) {
            return false;
        }
        top_k = required_top_k;
        return prepare();
    }

    /// The core query; the defaults apply to arguments left out. Valid while this lives.
    search::QueryParams params(std::size_t default_top_k = 5) const {
        return {.text = text,
                .top_k = top_k.value_or(default_top_k),
                .embedding = std::span<const float>(embedding),
                .filter = filter ? &*filter : nullptr,
                .alpha = alpha.value_or(0.8f)};
    }
};

}  // namespace vorn::py
