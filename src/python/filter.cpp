#include "python/filter.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "python/convert.h"

namespace vorn::py {
namespace {

using search::FilterCondition;
using search::MetadataFilter;

// Looks key up in dict the way the C API does for every dict (a subclass's __getitem__ is not
// consulted). A key whose value is None is present. False with an exception set when the lookup
// itself failed.
bool lookup(PyObject* dict, const char* key, Ref& value) {
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) return false;
    value = Ref::borrow(PyDict_GetItemWithError(dict, name.get()));
    return value || !PyErr_Occurred();
}

// Parses the items of a list (or a list subclass; anything else raises TypeError `not_a_list`) in
// order. Converting an item may run Python code (__float__) that changes the list: that is
// refused, as for every sequence the module reads.
template <class T, class Parse>
std::optional<std::vector<T>> parse_list(PyObject* obj, const char* not_a_list, Parse parse) {
    if (!PyList_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, not_a_list);
        return std::nullopt;
    }
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    std::vector<T> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i <= size; ++i) {
        if (PyList_GET_SIZE(obj) != size) {
            PyErr_SetString(PyExc_RuntimeError,
                            "sequence changed size while it was being converted");
            return std::nullopt;
        }
        if (i == size) break;
        Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
        std::optional<T> parsed = parse(item.get());
        if (!parsed) return std::nullopt;
        items.push_back(std::move(*parsed));
    }
    return items;
}

// The text of a number as an operand (see py_value_to_string).
std::string number_text(double value) {
    constexpr double TWO_TO_63 = 9223372036854775808.0;
    if (std::fabs(value) < TWO_TO_63 && std::trunc(value) == value) {
        return std::to_string(static_cast<long long>(value));  // -0.0 gives "0"
    }
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::fabs(value) < TWO_TO_63) {
        // A fraction. The longest fixed form has 327 characters, for -5e-324.
        char text[400];
        const auto written =
            std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
        return std::string(text, written.ptr);
    }
    // A whole number of 2^63 or more in magnitude: its shortest digits, padded with zeros to its
    // magnitude (the fixed form would give the exact binary value, 9223372036854775808 for 2^63).
    char text[32];
    const auto written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
    const std::size_t e = scientific.find('e');
    int exponent = 0;
    // The exponent is at least 18 here, written with its sign: "e+18".
    std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
    std::string out;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') out += c;
    }
    const std::size_t digits = out.size() - (value < 0 ? 1 : 0);
    out.append(static_cast<std::size_t>(exponent) + 1 - digits, '0');
    return out;
}

// Replaces the pending error of a failed float() by the operand TypeError, keeping the original
// as its cause. Errors that are not about the value (MemoryError, KeyboardInterrupt) stay.
void raise_not_an_operand() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return;
    }
    raise_from_pending(PyExc_TypeError, "Filter value must be a str, int, or float");
}

std::optional<MetadataFilter> parse_node(PyObject* obj) {
    if (!PyDict_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "MetadataFilter must be a dict");
        return std::nullopt;
    }
    Ref value;
    // "$and" before "$or": the first key present decides.
    for (const bool all : {true, false}) {
        if (!lookup(obj, all ? "$and" : "$or", value)) return std::nullopt;
        if (!value) continue;
        auto children = parse_list<MetadataFilter>(
            value.get(), all ? "$and value must be a list" : "$or value must be a list",
            parse_metadata_filter);
        if (!children) return std::nullopt;
        if (all) return MetadataFilter(MetadataFilter::And{std::move(*children)});
        return MetadataFilter(MetadataFilter::Or{std::move(*children)});
    }
    if (!lookup(obj, "field", value)) return std::nullopt;
    if (value) {
        if (!PyUnicode_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "'field' must be a str, not %.200s",
                         Py_TYPE(value.get())->tp_name);
            return std::nullopt;
        }
        std::string field;
        if (!from_py(value.get(), field)) return std::nullopt;
        if (!lookup(obj, "condition", value)) return std::nullopt;
        if (!value) {
            PyErr_SetString(PyExc_ValueError, "Filter dict must contain 'condition' key");
            return std::nullopt;
        }
        auto conditions = parse_filter_conditions(value.get());
        if (!conditions) return std::nullopt;
        if (conditions->size() == 1) {
            return MetadataFilter(
                MetadataFilter::Condition{std::move(field), std::move(conditions->front())});
        }
        // Several operators on one field must all hold.
        MetadataFilter::And all;
        all.children.reserve(conditions->size());
        for (FilterCondition& condition : *conditions) {
            all.children.emplace_back(MetadataFilter::Condition{field, std::move(condition)});
        }
        return MetadataFilter(std::move(all));
    }
    PyErr_SetString(PyExc_ValueError,
                    "Filter dict must contain 'field' and 'condition', or '$and'/'$or'");
    return std::nullopt;
}

template <class Op>
FilterCondition with_text(std::string operand) {
    return {Op{std::move(operand)}};
}

template <class Op>
FilterCondition with_list(std::vector<std::string> operands) {
    return {Op{std::move(operands)}};
}

struct TextOperator {
    const char* key;
    FilterCondition (*make)(std::string);
};

struct ListOperator {
    const char* key;
    FilterCondition (*make)(std::vector<std::string>);
};

// In lookup order: every text operator comes before the list operators.
constexpr TextOperator TEXT_OPERATORS[] = {
    {"$eq", with_text<FilterCondition::Eq>},     {"$ne", with_text<FilterCondition::Ne>},
    {"$gt", with_text<FilterCondition::Gt>},     {"$gte", with_text<FilterCondition::Gte>},
    {"$lt", with_text<FilterCondition::Lt>},     {"$lte", with_text<FilterCondition::Lte>},
    {"$near", with_text<FilterCondition::Near>},
};
constexpr ListOperator LIST_OPERATORS[] = {
    {"$in", with_list<FilterCondition::In>},
    {"$nin", with_list<FilterCondition::Nin>},
};

}  // namespace

std::optional<MetadataFilter> parse_metadata_filter(PyObject* obj) {
    // Nested filters recurse here: deep nesting raises RecursionError instead of exhausting the
    // C stack.
    if (Py_EnterRecursiveCall(" while parsing a metadata filter")) return std::nullopt;
    auto filter = parse_node(obj);
    Py_LeaveRecursiveCall();
    return filter;
}

std::optional<std::vector<FilterCondition>> parse_filter_conditions(PyObject* obj) {
    if (!PyDict_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "'condition' must be a dict");
        return std::nullopt;
    }
    std::vector<FilterCondition> conditions;
    Ref value;
    for (const TextOperator& op : TEXT_OPERATORS) {
        if (!lookup(obj, op.key, value)) return std::nullopt;
        if (!value) continue;
        auto operand = py_value_to_string(value.get());
        if (!operand) return std::nullopt;
        conditions.push_back(op.make(std::move(*operand)));
    }
    for (const ListOperator& op : LIST_OPERATORS) {
        if (!lookup(obj, op.key, value)) return std::nullopt;
        if (!value) continue;
        auto operands = py_string_vec(value.get());
        if (!operands) return std::nullopt;
        conditions.push_back(op.make(std::move(*operands)));
    }
    if (!conditions.empty()) return conditions;
    PyErr_SetString(PyExc_ValueError,
                    "Filter condition must contain one of: $eq, $ne, $gt, $gte, $lt, $lte, $in, "
                    "$nin, $near");
    return std::nullopt;
}

std::optional<std::string> py_value_to_string(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        std::string text;
        if (!from_py(obj, text)) return std::nullopt;
        return text;
    }
    // float()'s conversion of numbers: float, int, bool, __float__, __index__. Unlike float(),
    // bytes are not read as text.
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        raise_not_an_operand();
        return std::nullopt;
    }
    return number_text(value);
}

std::optional<std::vector<std::string>> py_string_vec(PyObject* obj) {
    return parse_list<std::string>(obj, "$in/$nin value must be a list", py_value_to_string);
}

}  // namespace vorn::py
