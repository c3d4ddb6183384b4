#include "session/session_index.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/endpoints.h"
#include "persist/binary_container.h"

namespace vorn::session {
namespace {

constexpr const char* PERIODIC_EVENT = "session.usage.periodic_flush";
constexpr const char* FINAL_EVENT = "session.usage.final_flush";

std::shared_ptr<telemetry::TelemetryState> new_state(std::string project_id,
                                                     std::string project_key, std::string endpoint,
                                                     std::optional<std::string> client_id,
                                                     std::string name, std::string model_id) {
    return std::make_shared<telemetry::TelemetryState>(telemetry::TelemetryConfig{
        .project_id = std::move(project_id),
        .project_key = std::move(project_key),
        .endpoint = std::move(endpoint),
        .client_id = std::move(client_id),
        .periodic_event = PERIODIC_EVENT,
        .final_event = FINAL_EVENT,
        .index_name = std::move(name),
        .model_id = std::move(model_id),
    });
}

json::Node doc_count_property(std::uint64_t count) {
    json::Object properties;
    properties.emplace("docCount", count);
    return properties;
}

// The table keeps no copy of a document's own embedding: nothing reads it there.
DocumentInfo without_embedding(const DocumentInfo& doc) {
    return DocumentInfo{doc.id, doc.text, doc.metadata, std::nullopt};
}

SessionError cloud_failure(cloud::CloudError error) {
    return SessionError::Cloud{std::move(error)};
}

// The table entries of downloaded documents: each with the record's vector for its id (the last
// one when an id repeats), or an empty one.
std::vector<SessionDoc> loaded_entries(const persist::SerializedIndex& record,
                                       const std::vector<DocumentInfo>& documents) {
    std::unordered_map<std::string_view, std::size_t> rows;
    const std::size_t paired = std::min(record.doc_ids.size(), record.embeddings.size());
    rows.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i) rows.insert_or_assign(record.doc_ids[i], i);
    std::vector<SessionDoc> entries;
    entries.reserve(documents.size());
    for (const DocumentInfo& doc : documents) {
        SessionDoc entry{without_embedding(doc), {}};
        if (const auto found = rows.find(doc.id); found != rows.end()) {
            const std::span<const float> row = record.embeddings.row(found->second);
            entry.embedding.assign(row.begin(), row.end());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::string SessionError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Cloud>) {
                return "Cloud error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, Deserialization>) {
                return "Deserialization error: " + v.message;
            } else {
                return v.message;
            }
        },
        variant_);
}

Result<search::VornModel, SessionError> parse_model(std::string_view model_id) {
    if (const std::optional<search::VornModel> model = search::parse_model(model_id)) {
        return *model;
    }
    return Unexpected{SessionError(
        SessionError::Invalid{"Invalid model_id '" + std::string(model_id) +
                              "'. Expected 'vorn-minilm', 'vorn-mediumlm', or 'custom'."})};
}

SessionIndex::SessionIndex(std::string name, search::VornModel model,
                           std::shared_ptr<const cloud::CloudClient> cloud, net::Runtime* runtime,
                           std::shared_ptr<telemetry::TelemetryState> state)
    : name_(std::move(name)),
      index_(name_, model),
      cloud_(std::move(cloud)),
      reporter_(runtime, std::move(state)) {}

Result<std::unique_ptr<SessionIndex>, SessionError> SessionIndex::create(
    std::string name, std::string model_id, std::string project_id, std::string project_key,
    net::Runtime* runtime, std::optional<std::string> client_id) {
    Result<search::VornModel, SessionError> model = parse_model(model_id);
    if (!model) return Unexpected{std::move(model).error()};
    auto state =
        new_state(project_id, project_key, telemetry::report_endpoint(cloud_api_manage_url()),
                  std::move(client_id), name, std::move(model_id));
    // Loads and pushes always use the default endpoint; only reports follow the environment.
    auto cloud =
        std::make_shared<cloud::CloudClient>(std::move(project_id), std::move(project_key));
    cloud->client_id = state->session_id();
    return std::unique_ptr<SessionIndex>(
        new SessionIndex(std::move(name), *model, std::move(cloud), runtime, std::move(state)));
}

Result<std::unique_ptr<SessionIndex>, SessionError> SessionIndex::create(
    std::string name, std::string model_id, std::string project_id, std::string project_key,
    std::string base_url, net::Runtime* runtime, std::optional<std::string> client_id) {
    Result<search::VornModel, SessionError> model = parse_model(model_id);
    if (!model) return Unexpected{std::move(model).error()};
    auto state = new_state(project_id, project_key, telemetry::report_endpoint(base_url),
                           std::move(client_id), name, std::move(model_id));
    auto cloud = std::make_shared<cloud::CloudClient>(std::move(base_url), std::move(project_id),
                                                      std::move(project_key), state->session_id(),
                                                      net::HttpClient());
    return std::unique_ptr<SessionIndex>(
        new SessionIndex(std::move(name), *model, std::move(cloud), runtime, std::move(state)));
}

SessionIndex::~SessionIndex() {
    std::vector<telemetry::Event> unload;
    unload.push_back({"session.unload", std::nullopt, json::Object{}});
    reporter_.final_reports(std::move(unload), flush_worker_);
}

Result<search::AddCounts, std::string> SessionIndex::add_docs(
    std::vector<DocumentInfo> documents, const VectorBatch& embeddings,
    std::optional<AddDocumentsOptions> options) {
    std::vector<DocumentInfo> copies;
    copies.reserve(documents.size());
    std::uint64_t tokens = 0;
    for (const DocumentInfo& doc : documents) {
        copies.push_back(without_embedding(doc));
        // About four bytes of text per token.
        tokens += doc.text.size() / 4;
    }
    const std::uint64_t passed = documents.size();
    std::optional<bool> upsert;
    if (options) upsert = options->upsert;
    Result<search::AddCounts, search::IndexError> counts =
        index_.add_documents(std::move(documents), &embeddings, upsert);
    if (!counts) return Unexpected(counts.error().display());

    const std::size_t paired = std::min<std::size_t>(copies.size(), embeddings.size());
    for (std::size_t i = 0; i < paired; ++i) {
        const std::span<const float> row = embeddings.row(i);
        std::string id = copies[i].id;
        SessionDoc entry{std::move(copies[i]), Vector(row.begin(), row.end())};
        if (upsert.value_or(true)) {
            session_docs_.insert_or_assign(std::move(id), std::move(entry));
        } else {
            session_docs_.try_emplace(std::move(id), std::move(entry));
        }
    }

    reporter_.state()->track_docs(passed, tokens);
    reporter_.fire("session.add_docs", std::nullopt, doc_count_property(passed));
    reporter_.ensure_flush(flush_worker_);
    return *counts;
}

std::size_t SessionIndex::delete_docs(const std::vector<std::string>& ids) {
    const std::size_t removed = index_.delete_documents(ids);
    for (const std::string& id : ids) session_docs_.erase(id);
    reporter_.fire("session.delete_docs", std::nullopt,
                   doc_count_property(static_cast<std::uint64_t>(removed)));
    return removed;
}

std::vector<DocumentInfo> SessionIndex::get_docs(
    const std::optional<GetDocumentsOptions>& options) const {
    std::vector<DocumentInfo> out;
    if (!options || !options->doc_ids) {
        out.reserve(session_docs_.size());
        for (const auto& [id, entry] : session_docs_) out.push_back(entry.document);
        return out;
    }
    // Each listed entry once, however often its id is listed.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : *options->doc_ids) {
        const auto found = session_docs_.find(id);
        if (found != session_docs_.end() && seen.insert(found->first).second) {
            out.push_back(found->second.document);
        }
    }
    return out;
}

Result<SearchResult, std::string> SessionIndex::query(const search::QueryParams& params) {
    Result<SearchResult, search::IndexError> result = index_.query(params);
    if (!result) return Unexpected(result.error().display());
    reporter_.state()->track_query();
    json::Object properties;
    properties.emplace("latencyMs", result->time_taken_ms.value_or(0));
    reporter_.fire("session.query", std::nullopt, std::move(properties));
    reporter_.ensure_flush(flush_worker_);
    return std::move(*result);
}

net::Task<Result<std::size_t, SessionError>> SessionIndex::load_index(std::string index_name) {
    Result<cloud::IndexUrls, cloud::CloudError> urls =
        co_await cloud_->get_index_urls(std::move(index_name));
    if (!urls) {
        const bool missing =
            std::holds_alternative<cloud::CloudError::IndexNotFound>(urls.error().variant());
        if (missing) co_return std::size_t(0);
        co_return Unexpected{cloud_failure(std::move(urls).error())};
    }

    net::Task<Result<Bytes, cloud::CloudError>> binary_download =
        cloud_->download_index_binary(urls->index_url);
    net::Task<Result<std::vector<DocumentInfo>, cloud::CloudError>> documents_download =
        cloud_->download_documents(urls->json_url);
    std::tuple<Result<Bytes, cloud::CloudError>,
               Result<std::vector<DocumentInfo>, cloud::CloudError>>
        downloads = co_await net::both(std::move(binary_download), std::move(documents_download));
    Result<Bytes, cloud::CloudError>& binary = std::get<0>(downloads);
    Result<std::vector<DocumentInfo>, cloud::CloudError>& documents = std::get<1>(downloads);
    if (!binary) co_return Unexpected{cloud_failure(std::move(binary).error())};
    if (!documents) co_return Unexpected{cloud_failure(std::move(documents).error())};

    Result<persist::SerializedIndex, persist::BinaryError> record =
        persist::deserialize_from_binary(*binary);
    if (!record) {
        co_return Unexpected{SessionError(SessionError::Deserialization{record.error().message()})};
    }
    Bytes().swap(*binary);  // not needed any more; the rebuild is the peak of the load

    std::vector<SessionDoc> entries = loaded_entries(*record, *documents);
    const std::size_t loaded = documents->size();
    Result<void, search::IndexError> restored =
        index_.restore_hosted(std::move(*record), std::move(*documents));
    if (!restored) {
        co_return Unexpected{
            SessionError(SessionError::Deserialization{restored.error().display()})};
    }
    for (SessionDoc& entry : entries) {
        std::string id = entry.document.id;
        session_docs_.insert_or_assign(std::move(id), std::move(entry));
    }
    reporter_.fire("session.load", std::nullopt,
                   doc_count_property(static_cast<std::uint64_t>(loaded)));
    co_return loaded;
}

}  // namespace vorn::session
