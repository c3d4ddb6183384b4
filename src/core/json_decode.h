// Typed decoders on simdjson On-Demand: the machinery behind read<T>, and how a type declares the
// way it is read. simdjson.h is heavy: include this from .cpp files only.
#pragma once

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/records.h"
#include "core/vector_batch.h"

namespace vorn::json {

/// One JSON value of the document being read.
using Value = simdjson::ondemand::value;

/// Outcome of decoding one value.
using Status = Result<void, ReadError>;

class Cursor;

/// Reads one field of a record (passed as void*) from a value.
using FieldDecoder = Status (*)(Cursor&, Value&, void*);

/// A record as the reader sees it: its name and, in declaration order, its fields.
struct RecordShape {
    std::string_view name;
    std::span<const std::string_view> keys;
    std::span<const bool> required;
    std::span<const FieldDecoder> decoders;
};

/// State of one read: the document, its text (for positions in errors) and the nesting depth.
class Cursor {
  public:
    Cursor(simdjson::ondemand::document& doc, std::string_view text, const char* text_in_buffer,
           std::size_t max_depth);

    /// Opens `v` as an array, else a type error naming `expected`; close with leave().
    Status open_array(Value& v, simdjson::ondemand::array& out, std::string_view expected);
    /// Opens `v` as an object, else a type error naming `expected`; close with leave().
    Status open_object(Value& v, simdjson::ondemand::object& out, std::string_view expected);
    /// Closes what open_array/open_object opened. Errors end the whole read, so they need not.
    void leave() { --depth_; }
    /// The value of an array element, or the error of the malformed JSON in its place.
    Status element(simdjson::simdjson_result<Value>& item, Value& out);
    /// The unescaped key, the key's position and the value of an object member.
    Status member(simdjson::simdjson_result<simdjson::ondemand::field>& item, std::string_view& key,
                  const char*& key_at, Value& out);
    /// True for a JSON null.
    Result<bool, ReadError> null(Value& v);

    /// Checks a value that nothing reads, so that invalid JSON is refused wherever it is.
    Status skip(Value& v);
    /// Reads a record from an object (unknown keys skipped) or an array in declaration order.
    Status record(Value& v, const RecordShape& shape, void* out);
    /// Reads a string that must be one of `names`; `index` receives which.
    Status variant(Value& v, std::span<const std::string_view> names, std::size_t& index);

    /// "invalid type: <what v holds>, expected <expected>", or the JSON fault inside v.
    ReadError type_error(Value& v, std::string_view expected);
    /// "<message> at line L column C" for a position in the document.
    ReadError error_at(const char* where, std::string_view message) const;
    /// The error for a fault simdjson met while moving through arrays and objects.
    ReadError broken();

    /// Reused storage for decoding float arrays.
    std::vector<float>& float_scratch() { return float_scratch_; }

  private:
    Status descend(Value& v);
    std::size_t offset_of(const char* where) const;
    const char* last_consumed();

    simdjson::ondemand::document& doc_;
    std::string_view text_;
    const char* text_in_buffer_;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    std::vector<float> float_scratch_;
};

/// How a T is read from one JSON value: specialise with
/// `static Status decode(Cursor&, Value&, T&);`. A scalar may be left unconsumed.
template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
    static Status decode(Cursor& c, Value& v, std::string& out);
};

template <>
struct Decoder<bool> {
    static Status decode(Cursor& c, Value& v, bool& out);
};

template <>
struct Decoder<std::uint32_t> {
    static Status decode(Cursor& c, Value& v, std::uint32_t& out);
};

template <>
struct Decoder<std::uint64_t> {
    static Status decode(Cursor& c, Value& v, std::uint64_t& out);
};

template <>
struct Decoder<std::int64_t> {
    static Status decode(Cursor& c, Value& v, std::int64_t& out);
};

/// Any JSON number, correctly rounded to float; beyond the float range it is ±infinity.
template <>
struct Decoder<float> {
    static Status decode(Cursor& c, Value& v, float& out);
};

/// Any JSON number, correctly rounded to double; beyond the double range it is ±infinity.
template <>
struct Decoder<double> {
    static Status decode(Cursor& c, Value& v, double& out);
};

/// An object of string values; a key given twice is refused.
template <>
struct Decoder<Metadata> {
    static Status decode(Cursor& c, Value& v, Metadata& out);
};

/// An array of numbers: embeddings, the bulk of large documents.
template <>
struct Decoder<Vector> {
    static Status decode(Cursor& c, Value& v, Vector& out);
};

/// An array of arrays of numbers, packed in one buffer: the embeddings of a whole index.
template <>
struct Decoder<VectorBatch> {
    static Status decode(Cursor& c, Value& v, VectorBatch& out);
};

/// JSON null (or, in a record, a missing key) is absent.
template <class T>
struct Decoder<std::optional<T>> {
    static Status decode(Cursor& c, Value& v, std::optional<T>& out) {
        Result<bool, ReadError> null = c.null(v);
        if (!null) return Unexpected{std::move(null).error()};
        if (*null) {
            out.reset();
            return {};
        }
        return Decoder<T>::decode(c, v, out.emplace());
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Status decode(Cursor& c, Value& v, std::vector<T>& out) {
        simdjson::ondemand::array array;
        if (Status s = c.open_array(v, array, "an array"); !s) return s;
        out.clear();
        for (auto item : array) {
            Value element;
            if (Status s = c.element(item, element); !s) return s;
            if (Status s = Decoder<T>::decode(c, element, out.emplace_back()); !s) return s;
        }
        c.leave();
        return {};
    }
};

/// One field of a record: its JSON key and the member it fills.
template <class S, class M>
struct Field {
    using Member = M;
    std::string_view key;
    M S::*member;
};

/// The field read from `key` into `member`; a std::optional member may be missing or null.
template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member) {
    return {key, member};
}

/// Declares T a record; specialise with
/// `static constexpr std::string_view NAME` and `static constexpr auto FIELDS = std::tuple{...}`
/// of field(...) in declaration order (the order of the array form).
template <class T>
struct Record;

/// Declares an enum read from names; specialise with `static constexpr std::span<const
/// std::string_view> NAMES`, one per enumerator in declaration order, starting at 0.
template <class T>
struct EnumNames;

template <class T>
concept DeclaredRecord = requires {
    { Record<T>::NAME } -> std::convertible_to<std::string_view>;
    std::tuple_size<std::remove_cvref_t<decltype(Record<T>::FIELDS)>>::value;
};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires {
    { EnumNames<T>::NAMES } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace detail {

template <class M>
inline constexpr bool IS_OPTIONAL = false;
template <class M>
inline constexpr bool IS_OPTIONAL<std::optional<M>> = true;

template <class T, std::size_t I>
Status decode_field(Cursor& c, Value& v, void* record) {
    constexpr auto FIELD = std::get<I>(Record<T>::FIELDS);
    auto& member = static_cast<T*>(record)->*FIELD.member;
    return Decoder<std::remove_cvref_t<decltype(member)>>::decode(c, v, member);
}

template <class T, std::size_t... I>
struct RecordTables {
    static_assert(sizeof...(I) <= 64, "a record has at most 64 fields");
    static constexpr std::array<std::string_view, sizeof...(I)> KEYS{
        std::get<I>(Record<T>::FIELDS).key...};
    static constexpr std::array<bool, sizeof...(I)> REQUIRED{
        !IS_OPTIONAL<typename std::tuple_element_t<
            I, std::remove_cvref_t<decltype(Record<T>::FIELDS)>>::Member>...};
    static constexpr std::array<FieldDecoder, sizeof...(I)> DECODERS{&decode_field<T, I>...};
    static constexpr RecordShape SHAPE{Record<T>::NAME, KEYS, REQUIRED, DECODERS};
};

template <class T, std::size_t... I>
constexpr const RecordShape& record_shape(std::index_sequence<I...>) {
    return RecordTables<T, I...>::SHAPE;
}

/// Decodes one value into the object at `out`.
using RootDecoder = Status (*)(Cursor&, Value&, void*);

/// Decodes the single value of a document and refuses anything but whitespace after it.
Status read_document(DocumentBuffer& document, RootDecoder decode, void* out);

}  // namespace detail

template <DeclaredRecord T>
struct Decoder<T> {
    static Status decode(Cursor& c, Value& v, T& out) {
        constexpr std::size_t COUNT =
            std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::FIELDS)>>;
        return c.record(v, detail::record_shape<T>(std::make_index_sequence<COUNT>{}), &out);
    }
};

template <NamedEnum T>
struct Decoder<T> {
    static Status decode(Cursor& c, Value& v, T& out) {
        std::size_t index = 0;
        Status s = c.variant(v, EnumNames<T>::NAMES, index);
        if (s) out = static_cast<T>(index);
        return s;
    }
};

template <class T>
Result<T, ReadError> read(std::string_view text) {
    DocumentBuffer document(text);
    return read<T>(document);
}

template <class T>
Result<T, ReadError> read(DocumentBuffer& document) {
    T value{};
    Status status = detail::read_document(
        document,
        [](Cursor& c, Value& v, void* out) {
            return Decoder<T>::decode(c, v, *static_cast<T*>(out));
        },
        &value);
    if (!status) return Unexpected{std::move(status).error()};
    return value;
}

}  // namespace vorn::json
