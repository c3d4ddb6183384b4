// How the core records are read; include from .cpp files that read records made of them.
#pragma once

#include <string_view>
#include <tuple>

#include "core/json_decode.h"
#include "core/records.h"

namespace vorn::json {

// This lets a status be read by name. A name's position in INDEX_STATUS_NAMES is its enumerator's
// value, so that array must keep declaration order.
template <>
struct EnumNames<IndexStatus> {
    static constexpr std::span<const std::string_view> NAMES = INDEX_STATUS_NAMES;
};

template <>
struct Record<ModelRef> {
    static constexpr std::string_view NAME = "ModelRef";
    // Each field pairs a JSON key with the member it fills. ModelRef's keys are the same as its
    // member names.
    static constexpr auto FIELDS =
        std::tuple{field("id", &ModelRef::id), field("version", &ModelRef::version)};
};

template <>
struct Record<DocumentInfo> {
    static constexpr std::string_view NAME = "DocumentInfo";
    static constexpr auto FIELDS = std::tuple{
        field("id", &DocumentInfo::id),
        field("text", &DocumentInfo::text),
        field("metadata", &DocumentInfo::metadata),
        field("embedding", &DocumentInfo::embedding),
    };
};

template <>
struct Record<IndexInfo> {
    static constexpr std::string_view NAME = "IndexInfo";
    // Keys differ from member names where the service uses camelCase: docCount, createdAt and
    // updatedAt. The model member is a ModelRef, whose table is above.
    static constexpr auto FIELDS = std::tuple{
        field("id", &IndexInfo::id),
        field("name", &IndexInfo::name),
        field("version", &IndexInfo::version),
        field("status", &IndexInfo::status),
        field("docCount", &IndexInfo::doc_count),
        field("createdAt", &IndexInfo::created_at),
        field("updatedAt", &IndexInfo::updated_at),
        field("model", &IndexInfo::model),
    };
};

}  // namespace vorn::json
