"""An assistant with hands on your machine, in one import.

The module keeps one conversation for the process and sends it to an OpenAI-compatible
chat-completions service. Environment variables: KIVO_KEY or OPENAI_API_KEY (the key; read at
import and before every request), KIVO_MODEL (fixed by the first request), KIVO_BASE_URL (the
service; requests go to <base>/v1/chat/completions), KIVO_USE_TOOLS and KIVO_USE_STRICT (off only
when "false" or "0"), KIVO_SEARCH_URL and KIVO_SEARCH_ENGINE_URL (the web search services),
KIVO_TOOL_TIMEOUT (seconds a tool command may run, default 600), KIVO_TOOL_OUTPUT_LIMIT (bytes
of a tool result in the conversation, default 100000; the whole text goes to a file in TMPDIR)
and KIVO_TOOLS_SEE_KEY ("1": tool commands get the key variables too).
"""

def chat(role: str, message: str, /) -> str:
    """Chat with OpenAI.

    Appends a message with this role to the conversation, sends the whole conversation, runs the
    tools the model asks for (once) and returns the text of the model's reply ("" when the reply
    carries no text).

    Raises RuntimeError("Failed to get response from OpenAI.") when the turn fails: an empty
    message or one that begins with a line feed, a service that cannot be reached, a reply that is
    not a chat completion, or an "error" reply (which also takes the failed turn back out of the
    conversation). Details are written to standard error. Raises UnicodeDecodeError when the reply
    is not valid UTF-8, and TypeError or ValueError for arguments that are not two str values
    without NUL characters. Ctrl-C while the turn runs (a slow service, a long tool command)
    raises KeyboardInterrupt within a fraction of a second and takes the turn back out of the
    conversation, as an "error" reply does.
    """
    ...

def reset() -> str:
    """Reset message history.

    Empties the conversation, so the next chat() starts a new one, and removes the files that
    held the whole texts of capped tool results. Returns "True".
    """
    ...
