#include "manager/index_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::manager {
namespace {

using testing::shared_double;
using testing::SHARED_PROJECT_KEY;

TEST(ManagerError, DisplayAndDebugForms) {
    struct Case {
        ManagerError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ManagerError::IndexNotLoaded{"do\"cs"}, "Index not loaded: do\"cs",
         R"(IndexNotLoaded("do\"cs"))"},
        {ManagerError::CloudError{cloud::CloudError::InvalidResponse{"HTTP 500: x"}},
         "Cloud error: Invalid response: HTTP 500: x",
         R"(CloudError(InvalidResponse("HTTP 500: x")))"},
        {ManagerError::DeserializationError{"invalid magic number"},
         "Deserialization error: invalid magic number",
         R"(DeserializationError("invalid magic number"))"},
        {ManagerError::QueryError{"bad\nvector"}, "Query error: bad\nvector",
         R"(QueryError("bad\nvector"))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Collects the warnings of the polling tasks while it lives.
class WarningLog {
  public:
    WarningLog() {
        log::set_sink(
            [this](log::Level level, std::string_view target, std::string_view message) {
                std::lock_guard lock(mutex_);
                records_.push_back(std::string(level == log::Level::Warn ? "warn " : "other ") +
                                   std::string(target) + " " + std::string(message));
            },
            log::Level::Warn);
    }
    ~WarningLog() { log::set_sink(nullptr); }

    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST(IndexManager, FailedPollingStepLogsAWarningAndTheIndexKeepsServing) {
    testing::ServiceDouble& service = shared_double();
    service.reset();
    service.put_index(
        R"({"name": "docs", "documents": [{"id": "a", "text": "apples", "embedding": [1.0]}]})");
    net::Runtime runtime(2);
    WarningLog warnings;
    {
        IndexManager manager("test-project", std::string(SHARED_PROJECT_KEY), service.manage_url(),
                             &runtime, std::nullopt);
        ASSERT_TRUE(runtime.block_on(manager.load_index("docs", true, 1)));
        service.fail(R"({"action": "getIndex", "answers": [{"status": 500, "body": "oops"}]})");
        for (int i = 0; i < 300 && warnings.records().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::vector<float> query{1.0f};
        const auto result =
            manager.query("docs", {.text = "apples", .top_k = 1, .embedding = query});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->docs.size(), 1u);
    }
    ASSERT_FALSE(warnings.records().empty());
    EXPECT_EQ(warnings.records()[0],
              "warn vorn::manager::indexmanager Auto-refresh error for docs: "
              R"(CloudError(InvalidResponse("HTTP 500 Internal Server Error: oops")))");
}

}  // namespace
}  // namespace vorn::manager
