// Binding of call arguments by CPython's rules, then conversion to core values.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "python/convert.h"

namespace vorn::py {

/// The parameters of a function: its name, the parameter names in order, how many of them (the
/// leading ones) are required, and how many may be given by position (the rest are keyword-only).
template <std::size_t N>
class Params {
  public:
    constexpr Params(const char* function, std::array<const char*, N> names, std::size_t required,
                     std::size_t positional = N)
        : function_(function), names_(names), required_(required), positional_(positional) {}

    const char* name(std::size_t i) const { return names_[i]; }
    bool required(std::size_t i) const { return i < required_; }

    /// Binds args and kwargs to the parameters; slots of absent arguments stay null.
    bool bind(PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& slots) const {
        static_assert(N <= 16, "too many parameters");
        std::string format(required_, 'O');
        if (required_ < N) format += '|' + std::string(positional_ - required_, 'O');
        if (positional_ < N) format += '$' + std::string(N - positional_, 'O');
        format += ':';
        format += function_;
        std::array<char*, N + 1> keywords{};
        for (std::size_t i = 0; i < N; ++i) keywords[i] = const_cast<char*>(names_[i]);
        return bind_slots(args, kwargs, format.c_str(), keywords.data(), slots,
                          std::make_index_sequence<N>());
    }

  private:
    template <std::size_t... I>
    static bool bind_slots(PyObject* args, PyObject* kwargs, const char* format, char** keywords,
                           std::array<PyObject*, N>& slots, std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &slots[I]...) != 0;
    }

    const char* function_;
    std::array<const char*, N> names_;
    std::size_t required_;
    std::size_t positional_;
};

/// Converts one bound argument into out. An absent optional argument, or one given as None,
/// leaves out at its default value.
template <std::size_t N, class T>
bool convert_argument(const Params<N>& params, std::size_t i, PyObject* slot, T& out) {
    if (!slot || (!params.required(i) && slot == Py_None)) return true;
    if (from_py(slot, out)) return true;
    prefix_argument_error(params.name(i));
    return false;
}

template <std::size_t N, std::size_t... I, class... Ts>
bool convert_arguments(const Params<N>& params, const std::array<PyObject*, N>& slots,
                       std::index_sequence<I...>, Ts&... outs) {
    return (convert_argument(params, I, slots[I], outs) && ...);
}

/// Binds the arguments of a call and converts them, in order, into outs (one per parameter).
/// On failure a Python exception is set and false returned.
template <std::size_t N, class... Ts>
    requires(sizeof...(Ts) == N)
bool parse_arguments(const Params<N>& params, PyObject* args, PyObject* kwargs, Ts&... outs) {
    std::array<PyObject*, N> slots{};
    return params.bind(args, kwargs, slots) &&
           convert_arguments(params, slots, std::make_index_sequence<N>(), outs...);
}

/// A function taking (self, args, kwargs), in the type that PyMethodDef holds.
template <class F>
PyCFunction keywords_function(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace vorn::py
