// Web search and fetch without any service: an unconfigured build fails cleanly, and null
// inputs never reach the network or crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivo_config.h"
#include "kivopylib.h"
#include "support/test_env.hpp"

using kivo_test::ScopedEnv;

namespace {

// Takes ownership of the malloc-allocated text and frees it after copying. Null becomes "<null>",
// so a missing answer shows up as a failed comparison instead of building a string from null.
std::string take(char* text) {
    std::string copy = text ? text : "<null>";
    std::free(text);
    return copy;
}

// The search resumes one character past each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

bool search_services_unset() {
    return std::string(KIVO_SEARCH_SERVICE_BASE).empty() && std::string(KIVO_ENGINE_SEARCH_BASE).empty();
}

TEST(WebSearch, UnconfiguredBuildFailsAfterThreeAttempts) {
    if (!search_services_unset()) GTEST_SKIP() << "this build names real search services";
    // Both variables are cleared until the test ends, so a value from the caller's environment
    // can't affect the result.
    ScopedEnv search("KIVO_SEARCH_URL", std::nullopt);
    ScopedEnv engine("KIVO_SEARCH_ENGINE_URL", std::nullopt);

    testing::internal::CaptureStderr();
    EXPECT_EQ(take(tool_function_web_search_news("climate")), "Failed to fetch news.");
    // One message is expected per attempt. Reading the capture here ends it, so output from the
    // searches below isn't counted.
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "An error occurred: "), 3u);

    EXPECT_EQ(take(tool_function_web_search("climate")), "Failed to fetch search results.");
    EXPECT_EQ(web_search_engine("climate"), nullptr);
}

TEST(WebSearch, NullQueryIsRefusedWithoutARequest) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(tool_function_web_search_news(nullptr)), "Query cannot be NULL.");
    EXPECT_EQ(take(tool_function_web_search(nullptr)), "Query cannot be NULL.");
    EXPECT_EQ(web_search_news(nullptr), nullptr);
    EXPECT_EQ(web_search(nullptr), nullptr);
    EXPECT_EQ(web_search_engine(nullptr), nullptr);
    // The empty capture shows that none of the five calls logged a failed attempt.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HttpFetch, NullUrlGivesTheFailureSentenceNotACrash) {
    testing::internal::CaptureStderr();
    const std::string answer = take(tool_function_http_get(nullptr));
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(answer.rfind("Failed to fetch URL. ", 0), 0u) << answer;
    EXPECT_GT(answer.size(), std::string("Failed to fetch URL. ").size()) << "libcurl's reason follows";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("An error occurred: "), std::string::npos);
}

}  // namespace
