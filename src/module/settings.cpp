// Process-wide settings: the credential mode, the model choice, the endpoints and the on/off
// switches. Everything is read from the environment when asked for, except auth_type (decided at
// import, it can only fall back to the fallback key) and the model (fixed by the first request).
// Keeps the held model and the join buffer between calls; every text returned here is borrowed
// except get_env_system_message's copy, which the caller frees.
#include "module/settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kivo_config.h"
#include "kivopylib.h"
#include "util/owners.hpp"

// Declared with C linkage and default visibility in the public header.
int32_t auth_type = 0;
bool is_verbose = true;
char* _model = nullptr;
KIVO_API const char* const advanced_model = "gpt-4o-mini";
KIVO_API const char* const fast_model = "gpt-3.5-turbo";
KIVO_API const char* const completions_api_url = "https://" KIVO_API_HOST "/v1/chat/completions";
KIVO_API const char* const models_api_url = "https://" KIVO_API_HOST "/v1/models";

namespace {

constexpr int kAuthFromEnvironment = 1;
constexpr int kDefaultMaxRetries = 2;
constexpr long kDefaultRequestTimeoutSeconds = 600;
constexpr int kAuthFallback = 2;
const char* const kFallbackApiKey = KIVO_FALLBACK_API_KEY;

// The one result buffer of joinpath; it grows instead of cutting a long URL.
std::string join_buffer;

bool switch_is_on(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return true;
    return std::strcmp(value, "false") != 0 && std::strcmp(value, "0") != 0;
}

void hold_model(const char* model) {
    char* copy = model ? kivo::to_c_text(model) : nullptr;
    std::free(_model);
    _model = copy;
}

const char* endpoint(const char* fallback, const char* path) {
    const char* base = std::getenv("KIVO_BASE_URL");
    return base ? joinpath(base, path) : fallback;
}

// The variable's value as a number when the whole value is one (blanks around it aside).
bool number_setting(const char* variable, double& number) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtod(value, &end);
    while (*end == ' ' || *end == '\t') ++end;
    return errno == 0 && *end == '\0' && std::isfinite(number);
}

}  // namespace

namespace kivo {

int max_retries() noexcept {
    double number = 0;
    if (!number_setting("KIVO_MAX_RETRIES", number) || number < 0 || number > 100) return kDefaultMaxRetries;
    return static_cast<int>(number);
}

long request_timeout_seconds() noexcept {
    double number = 0;
    if (!number_setting("KIVO_TIMEOUT", number) || number < 0 || number > 1e9) return kDefaultRequestTimeoutSeconds;
    return static_cast<long>(std::ceil(number));
}

bool debug_dumps() noexcept {
    const char* value = std::getenv("KIVO_DEBUG");
    return value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

}  // namespace kivo

KIVO_API void auth_init(void) {
    if (auth_type == kAuthFallback) return;
    auth_type = (std::getenv("KIVO_KEY") || std::getenv("OPENAI_API_KEY")) ? kAuthFromEnvironment
                                                                            : kAuthFallback;
}

KIVO_API void auth_free(void) { auth_type = kAuthFallback; }

KIVO_API const char* resolve_api_key(void) {
    if (auth_type != kAuthFallback) {
        for (const char* variable : {"KIVO_KEY", "OPENAI_API_KEY"}) {
            if (const char* key = std::getenv(variable)) {
                auth_type = kAuthFromEnvironment;
                return key;
            }
        }
    }
    auth_type = kAuthFallback;
    return kFallbackApiKey;
}

KIVO_API bool use_tools(void) { return switch_is_on("KIVO_USE_TOOLS"); }

KIVO_API bool get_use_strict(void) { return switch_is_on("KIVO_USE_STRICT"); }

KIVO_API char* get_env_system_message(void) {
    const char* message = std::getenv("KIVO_SYSTEM_MESSAGE");
    return message ? kivo::to_c_text(message) : nullptr;
}

KIVO_API const char* get_completions_api_url(void) {
    return endpoint(completions_api_url, "v1/chat/completions");
}

KIVO_API const char* get_models_api_url(void) { return endpoint(models_api_url, "v1/models"); }

KIVO_API const char* get_prompt_model(void) {
    if (!_model) {
        if (const char* chosen = std::getenv("KIVO_MODEL")) hold_model(chosen);
    }
    if (!_model) hold_model(auth_type == kAuthFromEnvironment ? advanced_model : fast_model);
    return _model;
}

KIVO_API void set_prompt_model(const char* model) { hold_model(model); }

KIVO_API const char* joinpath(const char* base, const char* relative) {
    try {
        std::string_view base_part = base ? base : "";
        std::string_view relative_part = relative ? relative : "";
        join_buffer.assign(base_part);
        if (!base_part.empty() && base_part.back() != '/') join_buffer.push_back('/');
        if (!relative_part.empty() && relative_part.front() == '/') relative_part.remove_prefix(1);
        join_buffer.append(relative_part);
        return join_buffer.c_str();
    } catch (...) {
        return nullptr;
    }
}
