/*
 * Serializes a Node tree through Writer by visiting the variant's alternative, calling the
 * matching Writer method, and recursing into arrays and objects. to_json runs this on a fresh
 * Writer and returns its text.
 */
#include "core/json_value.h"

#include <type_traits>

namespace vorn::json {

void write(Writer& out, const Node& value) {
    std::visit(
        [&out](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) {
                out.null();
            } else if constexpr (std::is_same_v<V, bool>) {
                out.boolean(v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out.i64(v);
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                out.u64(v);
            } else if constexpr (std::is_same_v<V, double>) {
                out.f64(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                out.string(v);
            } else if constexpr (std::is_same_v<V, Array>) {
                out.begin_array();
                for (const Node& item : v) write(out, item);
                out.end_array();
            } else if constexpr (std::is_same_v<V, Object>) {
                out.begin_object();
                // Members are written in the order Object iterates them, each key before its
                // value.
                for (const auto& [key, item] : v) {
                    out.key(key);
                    write(out, item);
                }
                out.end_object();
            } else {
                // Compilation fails if Node gains an alternative not handled above. RawJson text
                // goes out through raw() as it stands.
                static_assert(std::is_same_v<V, RawJson>);
                out.raw(v.text);
            }
        },
        value.storage());
}

std::string to_json(const Node& value) {
    Writer out;
    write(out, value);
    return out.take();
}

}  // namespace vorn::json
