// Records of the management operations and build jobs, as the service sends and the caller gets
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"

namespace vorn::cloud {

/// The state of a build job.
enum class JobStatus { PendingUpload, Uploading, Building, Completed, Failed };

/// The wire strings of JobStatus, in declaration order.
inline constexpr std::string_view JOB_STATUS_NAMES[] = {"pending_upload", "uploading", "building",
                                                        "completed", "failed"};

/// The step a running build job is in.
enum class JobPhase {
    Downloading,
    Deserializing,
    GeneratingEmbeddings,
    BuildingIndex,
    Uploading,
    Cleanup
};

/// The wire strings of JobPhase, in declaration order.
inline constexpr std::string_view JOB_PHASE_NAMES[] = {
    "downloading",    "deserializing", "generating_embeddings",
    "building_index", "uploading",     "cleanup"};

/// The wire string of a status ("completed").
constexpr std::string_view wire_name(JobStatus status) {
    return JOB_STATUS_NAMES[static_cast<int>(status)];
}

/// The wire string of a phase ("building_index").
constexpr std::string_view wire_name(JobPhase phase) {
    return JOB_PHASE_NAMES[static_cast<int>(phase)];
}

/// The answer to "validateCredentials"; a false `valid` is an answer, not an error.
struct ValidateCredentialsResponse {
    bool valid = false;
    std::string project_name;
    std::string project_id;
};

/// The answer to "getJobStatus". `progress` is passed on as the service gives it.
struct JobStatusResponse {
    std::string job_id;
    JobStatus status = JobStatus::PendingUpload;
    double progress = 0.0;
    std::optional<JobPhase> current_phase;
    std::optional<std::string> error;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
};

/// The answer to "addDocs" and "deleteDocs"; only polling decides how the job ends.
struct MutationResponse {
    std::string job_id;
    JobStatus status = JobStatus::PendingUpload;
};

/// The answer to "startBuild".
struct StartBuildResponse {
    std::string job_id;
    JobStatus status = JobStatus::PendingUpload;
};

/// The answer to "initUpload": the job and where its payload goes.
struct InitUploadResponse {
    std::string job_id;
    std::string upload_url;
    std::uint64_t expires_in = 0;
};

/// The result of a finished build job. `doc_count` is what the caller passed, not a count
/// reported by the service.
struct MutationResult {
    std::string job_id;
    std::string index_name;
    std::size_t doc_count = 0;
};

/// What a progress callback receives after each successful status request.
struct JobProgress {
    std::string job_id;
    JobStatus status = JobStatus::PendingUpload;
    double progress = 0.0;
    std::optional<JobPhase> current_phase;
};

/// Options of adding documents; an unset `upsert` sends no options at all.
struct MutationOptions {
    std::optional<bool> upsert;
};

}  // namespace vorn::cloud

namespace vorn::json {
// Instantiated in manage_types.cpp, where their field tables are.
extern template Result<cloud::ValidateCredentialsResponse, ReadError>
    read<cloud::ValidateCredentialsResponse>(std::string_view);
extern template Result<cloud::JobStatusResponse, ReadError> read<cloud::JobStatusResponse>(
    std::string_view);
extern template Result<cloud::MutationResponse, ReadError> read<cloud::MutationResponse>(
    std::string_view);
extern template Result<cloud::StartBuildResponse, ReadError> read<cloud::StartBuildResponse>(
    std::string_view);
extern template Result<cloud::InitUploadResponse, ReadError> read<cloud::InitUploadResponse>(
    std::string_view);
}  // namespace vorn::json
