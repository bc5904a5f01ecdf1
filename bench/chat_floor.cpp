// The floor of a chat turn: what any client of the chat service must do at least, written with
// the same libraries the module uses and nothing else. Loads a history (a JSON array) from a
// file, then runs chat turns against the service at url: append the user entry (sharing the
// catalogue of the history's first user entry), serialise the request in the pretty form, POST
// it with a new libcurl handle, parse the reply, append its message, answer its one tool call
// with the working directory, serialise and POST the follow-up and parse its reply. The entries
// a turn appended are removed again, so every turn sees the same history.
//
//   chat_floor URL HISTORY_FILE TURNS   -> prints {"seconds_per_turn": [...], "request_bytes": N}
#include <curl/curl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

size_t collect(void* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(static_cast<char*>(data), size * count);
    return size * count;
}

std::string post(const char* url, const char* body) {
    std::string reply;
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    if (code != CURLE_OK) {
        std::fprintf(stderr, "transfer failed: %s\n", curl_easy_strerror(code));
        std::exit(1);
    }
    return reply;
}

// Posts the request built from the history and returns the reply's message (a new reference).
json_object* exchange(const char* url, json_object* history, json_object* tools, size_t* bytes) {
    json_object* request = json_object_new_object();
    json_object_object_add(request, "model", json_object_new_string("bench-model"));
    if (tools) json_object_object_add(request, "tools", json_object_get(tools));
    json_object_object_add(request, "messages", json_object_get(history));
    json_object_object_add(request, "temperature", json_object_new_double(0.1));
    size_t length = 0;
    const char* text = json_object_to_json_string_length(request, JSON_C_TO_STRING_PRETTY, &length);
    if (bytes) *bytes = length;
    std::string reply = post(url, text);
    json_object_put(request);
    json_object* parsed = json_tokener_parse(reply.c_str());
    json_object* choices = nullptr;
    json_object* message = nullptr;
    if (!parsed || !json_object_object_get_ex(parsed, "choices", &choices) ||
        !json_object_object_get_ex(json_object_array_get_idx(choices, 0), "message", &message)) {
        std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
        std::exit(1);
    }
    json_object_get(message);
    json_object_put(parsed);
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: chat_floor URL HISTORY_FILE TURNS\n");
        return 2;
    }
    const char* url = argv[1];
    json_object* history = json_object_from_file(argv[2]);
    const int turns = std::atoi(argv[3]);
    json_object* catalogue = nullptr;
    for (size_t i = 0; history && i < json_object_array_length(history) && !catalogue; ++i)
        json_object_object_get_ex(json_object_array_get_idx(history, i), "tools", &catalogue);
    if (!catalogue) {
        std::fprintf(stderr, "no history with a catalogue in %s\n", argv[2]);
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> seconds;
    size_t request_bytes = 0;
    for (int turn = 0; turn < turns; ++turn) {
        auto start = std::chrono::steady_clock::now();
        json_object* user = json_object_new_object();
        json_object_object_add(user, "role", json_object_new_string("user"));
        json_object_object_add(user, "content", json_object_new_string("What is the working directory?"));
        json_object_object_add(user, "tools", json_object_get(catalogue));
        json_object_object_add(user, "parallel_tool_calls", json_object_new_boolean(1));
        json_object_array_add(history, user);
        json_object* assistant = exchange(url, history, catalogue, &request_bytes);
        json_object_array_add(history, assistant);
        json_object* calls = nullptr;
        json_object_object_get_ex(assistant, "tool_calls", &calls);
        for (size_t i = 0; i < json_object_array_length(calls); ++i) {
            json_object* id = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(calls, i), "id", &id);
            char directory[4096];
            const char* here = getcwd(directory, sizeof directory);
            json_object* result = json_object_new_object();
            json_object_object_add(result, "tool_call_id", json_object_get(id));
            json_object_object_add(result, "role", json_object_new_string("tool"));
            json_object_object_add(result, "content", json_object_new_string(here ? here : ""));
            json_object_array_add(history, result);
        }
        json_object* second = exchange(url, history, nullptr, nullptr);
        json_object_array_add(history, second);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        size_t appended = 3 + json_object_array_length(calls);
        json_object_array_del_idx(history, json_object_array_length(history) - appended, appended);
    }
    json_object* result = json_object_new_object();
    json_object_object_add(result, "request_bytes", json_object_new_int64(static_cast<int64_t>(request_bytes)));
    json_object* per_turn = json_object_new_array();
    for (double turn : seconds) json_object_array_add(per_turn, json_object_new_double(turn));
    json_object_object_add(result, "seconds_per_turn", per_turn);
    std::puts(json_object_to_json_string_ext(result, JSON_C_TO_STRING_PLAIN));
    json_object_put(result);
    json_object_put(history);
    return 0;
}
