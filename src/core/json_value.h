// A JSON value built in code: the request data that callers hand to the service client.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_writer.h"

namespace vorn::json {

class Node;

/// A JSON array.
using Array = std::vector<Node>;

/// A JSON object; its members are kept, and written, in ascending byte order of their keys.
using Object = std::map<std::string, Node, std::less<>>;

/// Compact JSON text that is written as it stands: large arrays (documents, embeddings) are
/// written once by their owner instead of being built value by value.
struct RawJson {
    std::string text;
};

/// Null, a boolean, a number, a string, an array, an object or pre-written JSON text.
class Node {
  public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                                 std::string, Array, Object, RawJson>;

    Node() : value_(nullptr) {}
    Node(std::nullptr_t) : value_(nullptr) {}
    Node(bool b) : value_(b) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    Node(I i) : value_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    Node(U u) : value_(static_cast<std::uint64_t>(u)) {}
    Node(double d) : value_(d) {}
    Node(std::string s) : value_(std::move(s)) {}
    Node(std::string_view s) : value_(std::string(s)) {}
    Node(const char* s) : value_(std::string(s)) {}
    Node(Array a) : value_(std::move(a)) {}
    Node(Object o) : value_(std::move(o)) {}
    Node(RawJson raw) : value_(std::move(raw)) {}

    /// The object this value holds, or nullptr.
    const Object* object() const { return std::get_if<Object>(&value_); }
    Object* object() { return std::get_if<Object>(&value_); }

    const Storage& storage() const { return value_; }

  private:
    Storage value_;
};

/// Writes the value as compact JSON; doubles as Writer::f64, raw text as it stands.
void write(Writer& out, const Node& value);

/// The compact JSON text of a value.
std::string to_json(const Node& value);

}  // namespace vorn::json
