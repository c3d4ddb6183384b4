/*
 * Gives the JSON reader the wire names of the two job enums and the key tables of the five
 * management answers, then instantiates read<T> for those answers here, matching the extern
 * declarations in manage_types.h so that callers compile without simdjson.
 */
#include "cloud/manage_types.h"

#include <tuple>

#include "core/json_decode.h"

namespace vorn::json {

// The enum decoder casts the position of the matched name to the enumerator, so JOB_STATUS_NAMES
// must keep JobStatus's declaration order.
template <>
struct EnumNames<cloud::JobStatus> {
    static constexpr std::span<const std::string_view> NAMES = cloud::JOB_STATUS_NAMES;
};

template <>
struct EnumNames<cloud::JobPhase> {
    static constexpr std::span<const std::string_view> NAMES = cloud::JOB_PHASE_NAMES;
};

template <>
struct Record<cloud::ValidateCredentialsResponse> {
    using R = cloud::ValidateCredentialsResponse;
    static constexpr std::string_view NAME = "ValidateCredentialsResponse";
    static constexpr auto FIELDS = std::tuple{
        field("valid", &R::valid),
        field("projectName", &R::project_name),
        field("projectId", &R::project_id),
    };
};

// Only current_phase, error and completed_at are std::optional, so only they may be missing or
// null; the other fields are marked required, and unknown keys are skipped.
template <>
struct Record<cloud::JobStatusResponse> {
    using R = cloud::JobStatusResponse;
    static constexpr std::string_view NAME = "JobStatusResponse";
    // The tuple order is also the order of the record's array form, so reordering these entries
    // changes how an array answer is read.
    static constexpr auto FIELDS = std::tuple{
        field("jobId", &R::job_id),         field("status", &R::status),
        field("progress", &R::progress),    field("currentPhase", &R::current_phase),
        field("error", &R::error),          field("createdAt", &R::created_at),
        field("updatedAt", &R::updated_at), field("completedAt", &R::completed_at),
    };
};

template <>
struct Record<cloud::MutationResponse> {
    using R = cloud::MutationResponse;
    static constexpr std::string_view NAME = "MutationResponse";
    static constexpr auto FIELDS = std::tuple{
        field("jobId", &R::job_id),
        field("status", &R::status),
    };
};

template <>
struct Record<cloud::StartBuildResponse> {
    using R = cloud::StartBuildResponse;
    static constexpr std::string_view NAME = "StartBuildResponse";
    static constexpr auto FIELDS = std::tuple{
        field("jobId", &R::job_id),
        field("status", &R::status),
    };
};

template <>
struct Record<cloud::InitUploadResponse> {
    using R = cloud::InitUploadResponse;
    static constexpr std::string_view NAME = "InitUploadResponse";
    static constexpr auto FIELDS = std::tuple{
        field("jobId", &R::job_id),
        field("uploadUrl", &R::upload_url),
        field("expiresIn", &R::expires_in),
    };
};

// These definitions back the extern template declarations in the header; without them, read<T> of
// these types would be left unresolved at link time.
template Result<cloud::ValidateCredentialsResponse, ReadError>
    read<cloud::ValidateCredentialsResponse>(std::string_view);
template Result<cloud::JobStatusResponse, ReadError> read<cloud::JobStatusResponse>(
    std::string_view);
template Result<cloud::MutationResponse, ReadError> read<cloud::MutationResponse>(std::string_view);
template Result<cloud::StartBuildResponse, ReadError> read<cloud::StartBuildResponse>(
    std::string_view);
template Result<cloud::InitUploadResponse, ReadError> read<cloud::InitUploadResponse>(
    std::string_view);

}  // namespace vorn::json
