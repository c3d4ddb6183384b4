/*
 * Pairs a search::Index with session_docs_, a table keyed by id that holds each document (its own
 * embedding field dropped) together with its vector, which push_index later sends. add_docs,
 * delete_docs and load_index change both the index and the table; get_docs reads only the table.
 * Successful queries are counted and reported through reporter_, and ensure_flush hands the
 * periodic counter flush to flush_worker_. create parses the model id, builds the client and the
 * telemetry state, then constructs the session; the destructor queues an unload event and the
 * final flush.
 */
#include "session/session_index.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "cloud/hosted_index.h"

namespace vorn::session {
namespace {

// Passed to telemetry::owner_state as the names of the periodic and the final counter flush
// events.
constexpr const char* PERIODIC_EVENT = "session.usage.periodic_flush";
constexpr const char* FINAL_EVENT = "session.usage.final_flush";

// The {"docCount": count} properties object used by the add, delete and load events.
json::Node doc_count_property(std::uint64_t count) {
    json::Object properties;
    properties.emplace("docCount", count);
    return properties;
}

// The table keeps no copy of a document's own embedding: nothing reads it there.
DocumentInfo without_embedding(const DocumentInfo& doc) {
    return DocumentInfo{doc.id, doc.text, doc.metadata, std::nullopt};
}

// A failed fetch as the session reports it: the service's errors as they came, a container that
// cannot be read as a deserialization error.
SessionError fetch_failure(cloud::FetchError failure) {
    // A Decode cause keeps only its message; any other cause is taken to be a Service error and
    // passed on unchanged.
    if (const auto* decode = std::get_if<cloud::FetchError::Decode>(&failure.cause)) {
        return SessionError::Deserialization{decode->error.message()};
    }
    return SessionError::Cloud{
        std::get<cloud::FetchError::Service>(std::move(failure.cause)).error};
}

// The table entries of downloaded documents: each with the record's vector for its id (the last
// one when an id repeats), or an empty one.
std::vector<SessionDoc> loaded_entries(const persist::SerializedIndex& record,
                                       const std::vector<DocumentInfo>& documents) {
    // Maps each id to its row in the record; the string_view keys point into record.doc_ids, which
    // outlives the map.
    std::unordered_map<std::string_view, std::size_t> rows;
    // Only positions that have both an id and a vector are paired: with 5 ids and 3 vectors, ids 0
    // to 2 get rows and ids 3 and 4 get none.
    const std::size_t paired = std::min(record.doc_ids.size(), record.embeddings.size());
    rows.reserve(paired);
    // insert_or_assign lets a later position win: for ids [a, b, a], a maps to row 2.
    for (std::size_t i = 0; i < paired; ++i) rows.insert_or_assign(record.doc_ids[i], i);
    std::vector<SessionDoc> entries;
    entries.reserve(documents.size());
    for (const DocumentInfo& doc : documents) {
        // Starts with an empty vector, which it keeps when the record has no row for this id.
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

// A Cloud error gets the "Cloud error: " prefix before the error's own text, a Deserialization
// error gets its own prefix, and an Invalid message is shown as it is.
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

// index_ is built from name_, which is already set because name_ is declared before index_;
// swapping those declarations would pass an empty name.
SessionIndex::SessionIndex(std::string name, search::VornModel model,
                           std::shared_ptr<const cloud::CloudClient> cloud, net::Runtime* runtime,
                           std::shared_ptr<telemetry::TelemetryState> state, net::Timers timers)
    : name_(std::move(name)),
      index_(name_, model),
      cloud_(std::move(cloud)),
      reporter_(runtime, std::move(state)),
      flush_worker_(std::move(timers)) {}

Result<std::unique_ptr<SessionIndex>, SessionError> SessionIndex::create(
    std::string name, std::string model_id, std::string project_id, std::string project_key,
    std::optional<std::string> base_url, net::Runtime* runtime,
    std::optional<std::string> client_id, net::Timers timers) {
    // Parsed before model_id is moved into the telemetry events below.
    Result<search::VornModel, SessionError> model = parse_model(model_id);
    if (!model) return Unexpected{std::move(model).error()};
    std::shared_ptr<const cloud::CloudClient> cloud = cloud::new_client(
        std::move(project_id), std::move(project_key), std::move(base_url), std::move(client_id));
    auto state = telemetry::owner_state(
        cloud->project_id, cloud->project_key, cloud->base_url, *cloud->client_id,
        telemetry::OwnerEvents{PERIODIC_EVENT, FINAL_EVENT, name, std::move(model_id)});
    // Uses new directly because the constructor is private, which std::make_unique could not
    // reach.
    return std::unique_ptr<SessionIndex>(new SessionIndex(
        std::move(name), *model, std::move(cloud), runtime, std::move(state), std::move(timers)));
}

SessionIndex::~SessionIndex() {
    std::vector<telemetry::Event> unload;
    unload.push_back({"session.unload", std::nullopt, json::Object{}});
    // The header states that final_reports waits for these reports, so destruction blocks until
    // they are sent.
    reporter_.final_reports(std::move(unload), flush_worker_);
}

Result<search::AddCounts, search::IndexError> SessionIndex::add_docs(
    std::vector<DocumentInfo> documents, const VectorBatch& embeddings,
    std::optional<AddDocumentsOptions> options) {
    // The copies are taken before documents is moved into the index, which leaves it unreadable.
    // Integer division: a 10-byte text counts 2 tokens, a 3-byte text 0.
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
    // A missing option reaches the index as nullopt, while the table below treats it as upsert.
    if (options) upsert = options->upsert;
    // The table takes what the index took: on a failure, the documents before the refused one.
    std::size_t taken = 0;
    Result<search::AddCounts, search::IndexError> counts =
        index_.add_documents(std::move(documents), &embeddings, upsert, &taken);
    // The table is updated before the result is checked, so after a partial failure it still holds
    // the first `taken` documents, each paired with the vector of the same row.
    for (std::size_t i = 0; i < taken; ++i) {
        const std::span<const float> row = embeddings.row(i);
        std::string id = copies[i].id;
        SessionDoc entry{std::move(copies[i]), Vector(row.begin(), row.end())};
        // Without upsert an existing id keeps its old entry: adding "a" again leaves the earlier
        // text and vector in place.
        if (upsert.value_or(true)) {
            session_docs_.insert_or_assign(std::move(id), std::move(entry));
        } else {
            session_docs_.try_emplace(std::move(id), std::move(entry));
        }
    }
    // On failure nothing is tracked or reported.
    if (!counts) return counts;

    reporter_.state()->track_docs(passed, tokens);
    reporter_.fire("session.add_docs", std::nullopt, doc_count_property(passed));
    reporter_.ensure_flush(flush_worker_);
    return *counts;
}

std::size_t SessionIndex::delete_docs(const std::vector<std::string>& ids) {
    const std::size_t removed = index_.delete_documents(ids);
    // Every id is erased from the table, including ids that only the table held after a load.
    for (const std::string& id : ids) session_docs_.erase(id);
    reporter_.fire("session.delete_docs", std::nullopt,
                   doc_count_property(static_cast<std::uint64_t>(removed)));
    return removed;
}

std::vector<DocumentInfo> SessionIndex::get_docs(
    const std::optional<GetDocumentsOptions>& options) const {
    std::vector<DocumentInfo> out;
    // Without a list, every entry is returned in hash-table order.
    if (!options || !options->doc_ids) {
        out.reserve(session_docs_.size());
        for (const auto& [id, entry] : session_docs_) out.push_back(entry.document);
        return out;
    }
    // Each listed entry once, however often its id is listed.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : *options->doc_ids) {
        const auto found = session_docs_.find(id);
        // For ids ["a", "a", "x"] with only "a" stored, one document comes back; the views stay
        // valid because the const method does not change the table.
        if (found != session_docs_.end() && seen.insert(found->first).second) {
            out.push_back(found->second.document);
        }
    }
    return out;
}

void SessionIndex::report_query(const SearchResult& result) {
    reporter_.state()->track_query();
    json::Object properties;
    // A result without a timing is reported as 0 ms.
    properties.emplace("latencyMs", result.time_taken_ms.value_or(0));
    reporter_.fire("session.query", std::nullopt, std::move(properties));
    reporter_.ensure_flush(flush_worker_);
}

Result<SearchResult, search::IndexError> SessionIndex::query(const search::QueryParams& params) {
    Result<SearchResult, search::IndexError> result = index_.query(params);
    // Only successful queries are counted.
    if (result) report_query(*result);
    return result;
}

Result<std::vector<SearchResult>, search::BatchQueryError> SessionIndex::query_batch(
    std::span<const search::QueryParams> queries) {
    auto results = index_.query_batch(queries);
    if (results) {
        // Each result is counted on its own, so a batch of 3 counts as 3 queries; a failed batch
        // counts none.
        for (const SearchResult& result : *results) report_query(result);
    }
    return results;
}

net::Task<Result<std::size_t, SessionError>> SessionIndex::load_index(std::string index_name) {
    Result<cloud::HostedIndex, cloud::FetchError> hosted =
        co_await cloud::fetch_hosted_index(*cloud_, std::move(index_name));
    if (!hosted) {
        // An index the service does not have loads nothing, and is no failure.
        const auto* service = std::get_if<cloud::FetchError::Service>(&hosted.error().cause);
        // Only IndexNotFound at the Urls step means the index is absent; the same error at a later
        // step is a failure. The absent case returns 0 and leaves both the index and the table
        // untouched.
        if (service && service->step == cloud::FetchError::Step::Urls &&
            std::holds_alternative<cloud::CloudError::IndexNotFound>(service->error.variant())) {
            co_return std::size_t(0);
        }
        co_return Unexpected{fetch_failure(std::move(hosted).error())};
    }

    // The entries and the count are taken before record and documents are moved into
    // restore_hosted.
    std::vector<SessionDoc> entries = loaded_entries(hosted->record, hosted->documents);
    const std::size_t loaded = hosted->documents.size();
    Result<void, search::IndexError> restored =
        index_.restore_hosted(std::move(hosted->record), std::move(hosted->documents));
    // A failed restore leaves the table as it was.
    if (!restored) {
        co_return Unexpected{
            SessionError(SessionError::Deserialization{restored.error().display()})};
    }
    for (SessionDoc& entry : entries) {
        std::string id = entry.document.id;
        // Downloaded documents replace table entries with the same id, while other entries stay,
        // so the table can hold more than the index.
        session_docs_.insert_or_assign(std::move(id), std::move(entry));
    }
    // The count is of downloaded documents, repeated ids included.
    reporter_.fire("session.load", std::nullopt,
                   doc_count_property(static_cast<std::uint64_t>(loaded)));
    co_return loaded;
}

}  // namespace vorn::session
