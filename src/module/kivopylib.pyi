"""An assistant with hands on your machine, in one import.

The module keeps one conversation for the process and sends it to an OpenAI-compatible
chat-completions service. Environment variables: KIVO_KEY or OPENAI_API_KEY (the key; read at
import and before every request), KIVO_MODEL (fixed by the first request), KIVO_BASE_URL (the
service; requests go to <base>/v1/chat/completions), KIVO_USE_TOOLS and KIVO_USE_STRICT (off only
when "false" or "0"), KIVO_SEARCH_URL and KIVO_SEARCH_ENGINE_URL (the web search services).
"""

from collections.abc import Callable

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

    Empties the conversation, so the next chat() starts a new one. Returns "True".
    """
    ...


def set_approval(callback: Callable[[str, dict | str | None], object] | None, /) -> None:
    """Ask callback(name, arguments) before each tool call runs.

    While a callback is set, every tool call that chat() is about to run is first shown to it:
    name is the tool's name, arguments the call's arguments as a dict when their text is a JSON
    object, otherwise that text (None when the call has none; bytes that are not UTF-8 appear as
    U+FFFD). A true answer runs the call. A false answer, or an exception (which is written to
    standard error), does not run it: the model is told "The user declined to run this call.".
    A KeyboardInterrupt raised in the callback (Ctrl-C at a question) declines the call and ends
    the turn: chat() raises KeyboardInterrupt and takes the turn back, as for Ctrl-C during a
    tool. None removes the callback, and every call runs again without asking (the default).
    The callback runs inside chat(), so it must not call chat() or reset() itself. Raises
    TypeError for anything else that is not callable.
    """
    ...

def history() -> str:
    """The conversation's entries as JSON text.

    A JSON array with the entries of the conversation, oldest first, as the next request would
    send them ("[]" for an empty one). Bytes that are not UTF-8 (raw output of a command) appear
    as surrogate escapes, so that restore() gets exactly the same entries back.
    """
    ...

def restore(text: str, /) -> None:
    """Append the entries of history() text.

    Parses text (what history() returned, here or in another process) and appends its entries to
    the conversation, in order: reset() first to continue a kept conversation in place of the
    current one. Raises ValueError, and appends nothing, when text is not a JSON array whose
    every element is an object with a string "role"; TypeError when text is not a str.
    """
    ...
