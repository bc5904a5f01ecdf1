/*
 * kivopylib: the exported C interface of the module.
 *
 * Every function and global below is exported from the module's shared object under the name
 * shown, and nothing else is (PyInit_kivopylib, the interpreter's entry, aside). Texts are
 * NUL-terminated byte strings; a null pointer means "none" or "no result". Unless a line says
 * "borrowed", a returned text is the caller's and is released with free(), and a returned
 * json_object is a new reference that the caller releases with json_object_put().
 * Nothing is thread-safe: all state is process-wide and unguarded.
 */
#ifndef KIVOPYLIB_H
#define KIVOPYLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <json-c/json_types.h>

#ifdef __cplusplus
#define KIVO_API extern "C" __attribute__((visibility("default")))
#else
#define KIVO_API extern __attribute__((visibility("default")))
#endif

/* ---- Settings and credentials ---------------------------------------------------------- */

/* Credential mode: 0 before import, 1 key from KIVO_KEY/OPENAI_API_KEY, 2 the fallback key. */
KIVO_API int32_t auth_type;
/* Diagnostic flag, true from the start: dispatcher trace and live shell output on stderr. */
KIVO_API bool is_verbose;
/* The held model identifier, or none until the first request is built; owned by the module. */
KIVO_API char* _model;
/* Default model when the key comes from the environment ("gpt-4o-mini"). */
KIVO_API const char* const advanced_model;
/* Default model otherwise ("gpt-3.5-turbo"). */
KIVO_API const char* const fast_model;
/* Default completions endpoint: https, the build's API host, v1/chat/completions. */
KIVO_API const char* const completions_api_url;
/* Default models endpoint: https, the build's API host, v1/models. */
KIVO_API const char* const models_api_url;

/* Decides auth_type from the environment (called at import); never leaves mode 2. */
KIVO_API void auth_init(void);
/* Forces auth_type to 2 for the rest of the process. */
KIVO_API void auth_free(void);
/* The key for the next request. Borrowed: points into the environment or at the fallback key. */
KIVO_API const char* resolve_api_key(void);
/* KIVO_USE_TOOLS by the switch rule: false only for "false" and "0". */
KIVO_API bool use_tools(void);
/* KIVO_USE_STRICT by the same rule. */
KIVO_API bool get_use_strict(void);
/* A new copy of KIVO_SYSTEM_MESSAGE, or none when unset; caller frees with free(). */
KIVO_API char* get_env_system_message(void);
/* Completions endpoint. Borrowed: valid until the next endpoint or joinpath call. */
KIVO_API const char* get_completions_api_url(void);
/* Models endpoint. Borrowed: valid until the next endpoint or joinpath call. */
KIVO_API const char* get_models_api_url(void);
/* The model identifier, chosen once. Borrowed: held by the module. */
KIVO_API const char* get_prompt_model(void);
/* Replaces the held model with a copy of model (none clears it). */
KIVO_API void set_prompt_model(const char* model);
/* base, one "/", relative without one leading "/". Borrowed: valid until the next call. */
KIVO_API const char* joinpath(const char* base, const char* relative);

/* ---- Path and file utilities ----------------------------------------------------------- */

/* path with a leading '~' replaced by the password database's home directory; other paths
 * copied. Caller frees; none without a home directory or memory. */
KIVO_API char* expand_home_directory(const char* path);
/* The whole content of the file at path ('~' expanded). Caller frees; none when it cannot be
 * opened or is empty. */
KIVO_API char* read_file(const char* path);
/* djb2 over the text's bytes taken as signed values, modulo 2^64. */
KIVO_API uint64_t hash(const char* text);
/* Prints "Current Directory: <path>" on standard output, or the error through perror. */
KIVO_API void get_current_directory(void);

/* ---- Conversation history -------------------------------------------------------------- */

/* The history array, or none before first use. Owned by the module. Requests keep the text of
 * each entry they carried: change such an entry by putting a new one in its place
 * (json_object_array_put_idx), not inside it. */
KIVO_API json_object* message_array;

/* The history, created empty on first call. Borrowed: owned by the module. */
KIVO_API json_object* message_list(void);
/* Appends {"role"[, "content"]}, texts made valid UTF-8, content cut to 1048570 bytes at a
 * character boundary. Borrowed: owned by the history; none without memory. */
KIVO_API json_object* message_add(const char* role, const char* content);
/* Appends entry; the history takes a reference of its own, the caller keeps theirs. */
KIVO_API void message_add_object(json_object* entry);
/* Appends entry as message_add_object does and returns it (borrowed). */
KIVO_API json_object* message_add_tool_call(json_object* entry);
/* Appends {"tool_call_id", "tool_result"} (text cut to 104000 bytes). Borrowed: owned by the history. */
KIVO_API json_object* message_add_tool_result(const char* tool_call_id, const char* text);
/* Removes and releases the last entry; false when the history is empty. */
KIVO_API bool messages_remove_last(void);
/* Empties the history. */
KIVO_API void messages_remove(void);
/* The history as pretty JSON text. Borrowed: valid until the history is next serialised or freed. */
KIVO_API const char* message_json(void);
/* Releases the history; the next use starts a new empty one. */
KIVO_API void message_free(void);

/* ---- Requests and exchanges with the model service ------------------------------------- */

/* Builds and holds the chat request (appending a message entry when role and content are both
 * given) as compact JSON text. Borrowed: valid until the next chat_json or chat_free call. */
KIVO_API const char* chat_json(const char* role, const char* content);
/* Releases the held request. */
KIVO_API void chat_free(void);
/* Appends a "system" message entry; nothing is sent. Always true. */
KIVO_API bool openai_system(const char* content);
/* Posts body to url (again after a failure worth retrying) and returns the reply's assistant
 * "message" (new reference), or none after one line per failed attempt on stderr. */
KIVO_API json_object* openai_process_chat_message(const char* url, const char* body);
/* One chat turn with at most one tool pass; the reply text (caller frees) or none on failure,
 * which leaves the history as it was before the turn. Its requests go over the connection kept
 * open for the model service between turns. */
KIVO_API char* openai_chat(const char* role, const char* message);
/* The models endpoint's reply as received (caller frees), or none. */
KIVO_API char* openai_fetch_models(void);

/* ---- HTTP transport -------------------------------------------------------------------- */

/* What a transfer has received so far: always NUL-terminated; length excludes the NUL. */
typedef struct response_buffer {
    char* text;
    size_t length;
} response_buffer;

/* POST with the JSON and Authorization headers, the chat reply cap (64 MiB) and deadlines;
 * whatever arrived (caller frees), none when the transfer cannot be set up. It goes over the
 * connection kept open for the model service (one per thread), or opens it. */
KIVO_API char* curl_post(const char* url, const char* body);
/* GET with the JSON content type only, no credentials; whatever arrived (caller frees) or none. */
KIVO_API char* curl_get(const char* url);
/* Percent-encodes every byte but letters, digits and "-._~". Caller frees; none without memory. */
KIVO_API char* url_encode(const char* text);
/* Transfer write function: appends size*count bytes to the response_buffer; 0 without memory. */
KIVO_API size_t WriteCallback(void* data, size_t size, size_t count, void* buffer);

/* ---- Tool registry --------------------------------------------------------------------- */

/* The catalogue offered to the model: 16 schemas, built anew. New reference. */
KIVO_API json_object* tools_descriptions(void);
/* Runs each call of tool_calls (borrowed, unchanged); a new array with one tool result message
 * per call, a failure sentence for a call that cannot run. New reference; none without memory. */
KIVO_API json_object* tools_execute(json_object* tool_calls);
/* Asked before each tool call runs, with the tool's name, the call's arguments as text (none when
 * it has none; both borrowed for the call) and the context given to tools_set_approval: nonzero
 * runs the call, 0 answers it with "The user declined to run this call." instead. */
typedef int (*tool_approval_callback)(const char* name, const char* arguments, void* context);
/* Installs callback for every later tools_execute (none removes it: every call runs). */
KIVO_API void tools_set_approval(tool_approval_callback callback, void* context);

/* Tool schemas, each a new object (new reference). */
KIVO_API json_object* tool_description_http_get(void);
KIVO_API json_object* tool_description_linux_terminal(void);
KIVO_API json_object* tool_description_directory_glob(void);
KIVO_API json_object* tool_description_read_file(void);
KIVO_API json_object* tool_description_write_file(void);
KIVO_API json_object* tool_description_linux_terminal_interactive(void);
KIVO_API json_object* tool_description_index_source_directory(void);
KIVO_API json_object* tool_description_chdir(void);
KIVO_API json_object* tool_description_getpwd(void);
KIVO_API json_object* tool_description_db_set(void);
KIVO_API json_object* tool_description_db_query(void);
KIVO_API json_object* tool_description_db_get(void);
KIVO_API json_object* tool_description_web_search_news(void);
KIVO_API json_object* tool_description_web_search(void);
KIVO_API json_object* tool_description_mkdir(void);
KIVO_API json_object* tool_description_python_execute(void);
KIVO_API json_object* tool_description_directory_rglob(void);

/* Tool handlers take borrowed texts (none for a JSON null parameter) and return a new text,
 * never none, also on failure; the caller frees it with free(). */

/* ---- Command execution tools ----------------------------------------------------------- */

/* What command printed (stderr merged unless it holds "2>"), or a failure sentence; caller frees. */
KIVO_API char* tool_function_linux_terminal(const char* command);
/* "Command exited with status code %d." with system()'s raw wait status; caller frees. */
KIVO_API char* tool_function_linux_terminal_interactive(const char* command);
/* What python3 printed running source (stderr merged), or a failure sentence; caller frees. */
KIVO_API char* tool_function_python_execute(const char* source);
/* Removes the files that hold the whole texts of capped tool results (what reset() does). */
KIVO_API void tool_output_files_remove(void);

/* ---- File and directory tools ---------------------------------------------------------- */

/* Changes the process's working directory to path ('~' expanded); "Directory successfully
 * changed." or "Failed to change directory!". Caller frees. */
KIVO_API char* tool_function_chdir(const char* path);
/* The absolute working directory (at most 4095 characters), or a failure sentence. Caller frees. */
KIVO_API char* tool_function_getpwd(void);
/* The whole content of the file at path ('~' expanded), or a failure sentence. Caller frees. */
KIVO_API char* tool_function_read_file(const char* path);
/* Backs up and replaces the file at path ('~' expanded) with content, parents created;
 * "File successfully written." or a failure sentence. Caller frees. */
KIVO_API char* tool_function_write_file(const char* path, const char* content);
/* Creates path ('~' expanded) and its missing parents; "Directory successfully created." or
 * "Failed to create directory!". Caller frees. */
KIVO_API char* tool_function_mkdir(const char* path);
/* Creates the directories before the last '/' of path ('~' expanded); failures are silent. */
KIVO_API void ensure_parent_directory_exists(const char* path);

/* ---- Directory listing tools ----------------------------------------------------------- */

/* directory_glob: the sorted matches of pattern ("." means "*", '~' expanded) as a pretty JSON
 * listing; "" when nothing matches, pattern is none or the host interrupted it. Caller frees. */
KIVO_API char* tool_function_directory_glob(const char* pattern);
/* directory_rglob: the matches of pattern's last component in its directory and every directory
 * below, as a pretty JSON listing (an empty array when none, or pattern is none; "" when the host
 * interrupted it). Caller frees. */
KIVO_API char* tool_function_directory_rglob(const char* pattern);
/* Appends the walk's matches of pattern to matches (gl_pathv malloc'd, one globfree releases it);
 * nothing on bad input; matches left unchanged without memory. */
KIVO_API void recursive_glob(const char* pattern, glob_t* matches);
/* "file", "directory" or "other" for the file-type bits of status->st_mode. Static: not freed. */
KIVO_API const char* get_file_type(const struct stat* status);
/* Writes time as local "%Y-%m-%d %H:%M:%S" into buffer (size bytes; 20 fit it); "" when it cannot. */
KIVO_API void format_time(time_t time, char* buffer, size_t size);

/* ---- Source directory index ------------------------------------------------------------ */

/* One indexed file: entry path (at most 4095 characters), local "%Y-%m-%d %H:%M:%S" times of the
 * last modification and status change, "directory" or "file" (of the link's target), size. */
typedef struct file_info {
    char name[4096];
    char modification_date[20];
    char creation_date[20];
    char type[10];
    int64_t size;
} file_info;

/* The records stored by get_file_info, 20000 slots for the process. Owned by the module. */
KIVO_API file_info file_list[20000];
/* Records stored so far in file_list: starts at 0, never reset, stops growing at 20000. */
KIVO_API int64_t file_count;

/* The index of the source files under path, or "Failed to index directory!". Caller frees. */
KIVO_API char* tool_function_index_source_directory(const char* path);
/* The index of path as spaced JSON text; none when path cannot be opened or the host interrupted
 * the walk. Caller frees. */
KIVO_API char* index_directory(const char* path);
/* 1 when the entry name's suffix (from its last '.', or the whole name) is a source suffix, else 0. */
KIVO_API int is_valid_extension(const char* name);
/* 1 when the entry name is one of the ignored directory names, else 0. */
KIVO_API int is_ignored_directory(const char* name);
/* Stores the record of path (stat, links followed) in the next slot of file_list; nothing when stat fails. */
KIVO_API void get_file_info(const char* path);

/* ---- Local store and database tools ---------------------------------------------------- */

/* The store's path, ~/.kivo.db expanded. Borrowed: a process-wide buffer overwritten by the next
 * call; none without a home directory or when the path needs more than 4095 characters. */
KIVO_API const char* db_file_expanded(void);
/* Creates kv_store and file_version_history when missing; nothing when the store cannot be opened. */
KIVO_API void db_initialize(void);
/* Stores value under key (upsert). The JSON string "Success" (new reference), or none on failure. */
KIVO_API json_object* db_set(const char* key, const char* value);
/* {"value": text} or {"error": "Key not found" or the engine's message} (new reference); none
 * when the store cannot be opened. */
KIVO_API json_object* db_get(const char* key);
/* The rows of sql's first statement when it yields columns, else the status object of running
 * it whole; failures as {"error": message}, what the store's guard refused or stopped (at an
 * interrupt or KIVO_TOOL_TIMEOUT) with its reason. New reference; none only without memory. */
KIVO_API json_object* db_query(const char* sql);
/* Runs every statement of sql: {"success": ...} or {"error": message}. New reference; none only
 * without memory. */
KIVO_API json_object* db_execute(const char* sql);
/* Records the file's current content ('~' expanded) in file_version_history; nothing when it is
 * missing or empty. Returns nothing. */
KIVO_API void db_store_file_version(const char* path);
/* The rows of sqlite_master's tables as spaced JSON text. Caller frees; none when the store
 * cannot be opened. */
KIVO_API char* db_get_schema(void);
/* Tool "db_set": Success, or "Failed to set value in the database.". Caller frees. */
KIVO_API char* tool_function_db_set(const char* key, const char* value);
/* Tool "db_get": the lookup object's spaced JSON text, or the failure sentence. Caller frees. */
KIVO_API char* tool_function_db_get(const char* key);
/* Tool "db_query": the rows' or status object's spaced JSON text, or the failure sentence. Caller frees. */
KIVO_API char* tool_function_db_query(const char* query);

/* ---- Web search and fetch -------------------------------------------------------------- */

/* News search: the first reply holding a result, as received (caller frees); none after 3 tries. */
KIVO_API char* web_search_news(const char* query);
/* General search, the same without the news category (caller frees); none after 3 tries. */
KIVO_API char* web_search(const char* query);
/* Search of the second service, the same with its own URL (caller frees); none after 3 tries. */
KIVO_API char* web_search_engine(const char* query);
/* "web_search_news": the news search's reply text or "Failed to fetch news.". */
KIVO_API char* tool_function_web_search_news(const char* query);
/* "web_search": the general search's reply text or "Failed to fetch search results.". */
KIVO_API char* tool_function_web_search(const char* query);
/* "http_fetch": the body of an http(s) GET of url (after "HTTP status N" for an error status, up
 * to 16 MiB, with a line when cut), or "Failed to fetch URL." and the reason. Caller frees. */
KIVO_API char* tool_function_http_get(const char* url);

#endif /* KIVOPYLIB_H */
