// The filter grammar of queries: Python dicts parsed into metadata filters.
//
//     {"field": "year", "condition": {"$gte": 2020, "$lt": 2030}}    (every operator must hold)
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

/// Parses a condition dict: one condition per operator present, in the order $eq, $ne, $gt,
/// $gte, $lt, $lte, $near, $in, $nin (the first malformed operand raises); at least one.
std::optional<std::vector<search::FilterCondition>> parse_filter_conditions(PyObject* obj);

/// An operand as text: a str unchanged; a number (anything float() takes but text) as a decimal
/// integer when integral and below 2^63 in magnitude, else as its shortest decimal without
/// exponent, "NaN", "inf" or "-inf".
std::optional<std::string> py_value_to_string(PyObject* obj);

/// A list (not a tuple) of operands, each converted by py_value_to_string.
std::optional<std::vector<std::string>> py_string_vec(PyObject* obj);

}  // namespace vorn::py
