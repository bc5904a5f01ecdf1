// Settings: the switch rule, the credential mode, the model choice, the endpoints and joinpath.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivopylib.h"
#include "support/test_env.hpp"

using kivo_test::ScopedEnv;

namespace {

// One row of the switch table. std::nullopt stands for a variable that is not set at all, which is
// a different case from one set to an empty text.
struct SwitchCase {
    std::optional<std::string> value;
    bool expected;
};

class SwitchRule : public testing::TestWithParam<SwitchCase> {};

// Both variables get the same text and share one expected value, so the test fails as soon as the
// two switches follow different rules.
TEST_P(SwitchRule, AppliesToBothSwitches) {
    ScopedEnv tools("KIVO_USE_TOOLS", GetParam().value);
    ScopedEnv strict("KIVO_USE_STRICT", GetParam().value);
    EXPECT_EQ(use_tools(), GetParam().expected);
    EXPECT_EQ(get_use_strict(), GetParam().expected);
}

// Only the exact texts "false" and "0" turn a switch off. "False", "no" and "0 " with its trailing
// space leave it on, so the comparison neither folds case nor trims.
INSTANTIATE_TEST_SUITE_P(Values, SwitchRule,
                         testing::Values(SwitchCase{std::nullopt, true}, SwitchCase{"true", true},
                                         SwitchCase{"false", false}, SwitchCase{"1", true}, SwitchCase{"0", false},
                                         SwitchCase{"False", true}, SwitchCase{"no", true}, SwitchCase{"", true},
                                         SwitchCase{"0 ", true}));

struct JoinCase {
    const char* base;
    const char* relative;
    const char* expected;
};

class JoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, JoinsWithOneSlash) {
    EXPECT_STREQ(joinpath(GetParam().base, GetParam().relative), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPath,
    testing::Values(JoinCase{"http://h:1", "v1/models", "http://h:1/v1/models"},
                    JoinCase{"http://h:1/", "v1/models", "http://h:1/v1/models"},
                    JoinCase{"http://h:1/", "/v1/models", "http://h:1/v1/models"},
                    JoinCase{"http://h:1", "//v1", "http://h:1//v1"},
                    JoinCase{"http://h//api/", "x", "http://h//api/x"},
                    JoinCase{"http://h/?q=1", "v1", "http://h/?q=1/v1"},
                    JoinCase{"", "/v1/models", "v1/models"}, JoinCase{"", "v1", "v1"}));

TEST(JoinPath, GrowsPastTheOldBufferSize) {
    // The base has 3009 characters and the relative part 20, its own slash included, so the joined
    // text must hold 3029 without being cut.
    std::string base = "http://h/" + std::string(3000, 'a');
    std::string joined = joinpath(base.c_str(), "/v1/chat/completions");
    EXPECT_EQ(joined, base + "/v1/chat/completions");
}

TEST(Endpoints, FollowTheBaseVariableAtEveryCall) {
    {
        // The default endpoints are HTTPS on the host this build was configured with.
        ScopedEnv base("KIVO_BASE_URL", std::nullopt);
        const std::string host = KIVO_CONFIGURED_API_HOST;
        EXPECT_EQ(get_completions_api_url(), "https://" + host + "/v1/chat/completions");
        EXPECT_EQ(get_models_api_url(), "https://" + host + "/v1/models");
    }
    // The base with and without its final slash must lead to the same URLs.
    for (const char* value : {"http://127.0.0.1:9", "http://127.0.0.1:9/"}) {
        ScopedEnv base("KIVO_BASE_URL", value);
        EXPECT_STREQ(get_completions_api_url(), "http://127.0.0.1:9/v1/chat/completions");
        EXPECT_STREQ(get_models_api_url(), "http://127.0.0.1:9/v1/models");
    }
    // A path in the base stays in front of the API path instead of being replaced by it.
    ScopedEnv base("KIVO_BASE_URL", "http://h/proxy");
    EXPECT_STREQ(get_completions_api_url(), "http://h/proxy/v1/chat/completions");
}

// Mode 1 reads the key from the environment and mode 2 uses the fallback. The step from 1 to 2
// goes one way: it happens when a lookup finds neither variable.
TEST(Credentials, ModeFallsBackAndNeverReturns) {
    ScopedEnv kivo("KIVO_KEY", std::nullopt);
    ScopedEnv openai("OPENAI_API_KEY", "sk-env");
    auth_type = 0;
    auth_init();
    EXPECT_EQ(auth_type, 1);
    EXPECT_STREQ(resolve_api_key(), "sk-env");
    {
        ScopedEnv first("KIVO_KEY", "");
        EXPECT_STREQ(resolve_api_key(), "") << "KIVO_KEY comes first, even empty";
    }
    {
        ScopedEnv gone("OPENAI_API_KEY", std::nullopt);
        EXPECT_STREQ(resolve_api_key(), "");  // the fallback key of this build
        EXPECT_EQ(auth_type, 2);
    }
    // OPENAI_API_KEY holds "sk-env" again here, because `gone` has left its scope. It is the mode,
    // not a missing variable, that keeps the key from being read.
    EXPECT_STREQ(resolve_api_key(), "") << "mode 2 never returns to the environment";
    auth_init();
    EXPECT_EQ(auth_type, 2);
    // The mode is shared by the whole process, so it goes back to 0 for the tests that run later.
    auth_type = 0;
}

TEST(Credentials, ImportWithoutKeysUsesTheFallback) {
    ScopedEnv kivo("KIVO_KEY", std::nullopt);
    ScopedEnv openai("OPENAI_API_KEY", std::nullopt);
    auth_type = 0;
    auth_init();
    EXPECT_EQ(auth_type, 2);
    // Mode 1 is set by hand to show that auth_free leaves mode 2 behind, not 0.
    auth_type = 1;
    auth_free();
    EXPECT_EQ(auth_type, 2);
    auth_type = 0;
}

// The first call after set_prompt_model(nullptr) makes the choice, and later calls repeat it. A
// set KIVO_MODEL goes before the mode's default.
TEST(Model, ChosenOnceThenHeld) {
    set_prompt_model(nullptr);
    {
        ScopedEnv model("KIVO_MODEL", std::nullopt);
        auth_type = 1;
        EXPECT_STREQ(get_prompt_model(), "gpt-4o-mini");
        auth_type = 2;
        EXPECT_STREQ(get_prompt_model(), "gpt-4o-mini") << "held after the first choice";
    }
    set_prompt_model(nullptr);
    {
        ScopedEnv model("KIVO_MODEL", std::nullopt);
        // auth_type is still 2 from the block above, so the cleared choice now falls on the other
        // default.
        EXPECT_STREQ(get_prompt_model(), "gpt-3.5-turbo");
    }
    set_prompt_model(nullptr);
    {
        ScopedEnv model("KIVO_MODEL", "");
        EXPECT_STREQ(get_prompt_model(), "");
        // The variable changes after the choice was made, so "other" must not show up.
        ScopedEnv later("KIVO_MODEL", "other");
        EXPECT_STREQ(get_prompt_model(), "");
    }
    set_prompt_model("custom");
    EXPECT_STREQ(get_prompt_model(), "custom");
    set_prompt_model(nullptr);
    auth_type = 0;
}

TEST(SystemMessage, CopyOrNone) {
    {
        ScopedEnv unset("KIVO_SYSTEM_MESSAGE", std::nullopt);
        EXPECT_EQ(get_env_system_message(), nullptr);
    }
    ScopedEnv set("KIVO_SYSTEM_MESSAGE", "be brief");
    char* copy = get_env_system_message();
    EXPECT_STREQ(copy, "be brief");
    // The caller owns a separate copy, which is why it may be freed without touching the
    // environment's own text.
    EXPECT_NE(copy, std::getenv("KIVO_SYSTEM_MESSAGE"));
    std::free(copy);
}

}  // namespace
