// The filter grammar of queries: Python dicts parsed into metadata filters.
//
//     {"field": "year", "condition": {"$gte": 2020}}
//     {"$and": [filter, ...]}    {"$or": [filter, ...]}
//
// Each function returns an empty optional with the Python exception set when the value is
// malformed: TypeError or ValueError with the grammar's messages, RecursionError for nesting
// deeper than the interpreter's recursion limit.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "search/filter.h"

namespace vorn::py {

/// Parses a filter dict ("$and", "$or" or "field" with "condition", looked up in this order).
std::optional<search::MetadataFilter> parse_metadata_filter(PyObject* obj);

/// Parses a condition dict; the first of $eq, $ne, $gt, $gte, $lt, $lte, $near, $in, $nin decides.
std::optional<search::FilterCondition> parse_filter_condition(PyObject* obj);

/// An operand as text: a str unchanged; a number (anything float() takes but text) as a decimal
/// integer when integral and below 2^63 in magnitude, else as its shortest decimal without
/// exponent, "NaN", "inf" or "-inf".
std::optional<std::string> py_value_to_string(PyObject* obj);

/// A list (not a tuple) of operands, each converted by py_value_to_string.
std::optional<std::vector<std::string>> py_string_vec(PyObject* obj);

}  // namespace vorn::py
