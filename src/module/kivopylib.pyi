"""An assistant with hands on your machine, in one import.

The module keeps one conversation for the process and sends it to an OpenAI-compatible
chat-completions service. Environment variables: KIVO_KEY or OPENAI_API_KEY (the key; read at
import and before every request), KIVO_MODEL (fixed by the first request), KIVO_BASE_URL (the
service; requests go to <base>/v1/chat/completions), KIVO_USE_TOOLS and KIVO_USE_STRICT (off only
when "false" or "0"), KIVO_MAX_RETRIES (retries of a failed request, default 2, 0 for none),
KIVO_TIMEOUT (seconds a request may go without any byte moving, default 600, 0 for no limit),
KIVO_DEBUG (set to 1, a failed request also writes the URL, the whole request and the reply to
standard error), KIVO_SEARCH_URL and KIVO_SEARCH_ENGINE_URL (the web search services),
KIVO_TOOL_TIMEOUT (seconds a tool command or store query may run, default 600),
KIVO_TOOL_OUTPUT_LIMIT (bytes of a tool result in the conversation, default 100000; the whole text
goes to a file in TMPDIR) and KIVO_TOOLS_SEE_KEY ("1": tool commands get the key variables too).
"""

from collections.abc import Callable

class APIError(RuntimeError):
    """A chat turn failed. str(error) and error.args[0] are "Failed to get response from OpenAI.";
    message is the one-line cause, never conversation text."""

    message: str
    url: str | None

class APIConnectionError(APIError):
    """The service gave no answer: the connection was refused, the name did not resolve, TLS
    failed, or the connection broke before the reply was whole. url is the request's URL."""

    url: str

class APITimeoutError(APIConnectionError):
    """The service did not answer in time: no connection within 10 s, or no byte for KIVO_TIMEOUT
    seconds."""

class APIStatusError(APIError):
    """The service answered with an error: status_code is the HTTP status, message the service's
    error message, code and type the service's error "code" and "type" (None when it gave none)."""

    status_code: int
    code: str | None
    type: str | None
    url: str

class BadRequestError(APIStatusError):
    """400: the service refused the request."""

class AuthenticationError(APIStatusError):
    """401: the key is missing or wrong."""

class PermissionDeniedError(APIStatusError):
    """403."""

class NotFoundError(APIStatusError):
    """404: often a wrong KIVO_BASE_URL or KIVO_MODEL."""

class RateLimitError(APIStatusError):
    """429, after the retries."""

class InternalServerError(APIStatusError):
    """500 or more, after the retries."""

class APIResponseValidationError(APIError):
    """The reply is not a chat completion (not JSON, no "choices", no message), or it is larger
    than 64 MiB. status_code is the reply's HTTP status."""

    status_code: int
    code: str | None
    type: str | None

def chat(role: str, message: str, /) -> str:
    """Chat with OpenAI.

    Appends a message with this role to the conversation, sends the whole conversation, runs the
    tools the model asks for (once) and returns the text of the model's reply ("" when the reply
    carries no text). Text that is not valid UTF-8 (in a tool result or in the reply) has each
    bad sequence replaced by U+FFFD. The requests are compact JSON and go over one connection
    kept open between turns (reset() leaves it open).

    A request that got no answer, a timeout, 408, 409, 429 and 5xx are retried up to
    KIVO_MAX_RETRIES times, waiting about 0.5 s, then 1 s (or what the service's retry-after
    asks, up to 60 s). A failed turn leaves the conversation exactly as it was before it, writes
    one line on standard error with the cause, and raises an APIError subclass (see above);
    all of them are RuntimeError("Failed to get response from OpenAI."). An empty message or one
    that begins with a line feed raises a plain RuntimeError with that text and sends nothing.
    TypeError or ValueError for arguments that are not two str values without NUL characters.
    Ctrl-C while the turn runs (a slow service, a retry's wait, a long tool command) raises
    KeyboardInterrupt within a fraction of a second, with the conversation as before the turn.
    """
    ...

def reset() -> str:
    """Reset message history.

    Empties the conversation, so the next chat() starts a new one, and removes the files that
    held the whole texts of capped tool results. Returns "True".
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
    send them ("[]" for an empty one); restore() takes exactly these entries back.
    """
    ...

def restore(text: str, /) -> None:
    """Append the entries of history() text.

    Parses text (what history() returned, here or in another process) and appends its entries to
    the conversation, in order: reset() first to continue a kept conversation in place of the
    current one. Each entry is taken in the form the wire has for its role (other members dropped,
    bytes that are not UTF-8 replaced by U+FFFD). Raises ValueError, and appends nothing, when text is not a JSON array whose
    every element is an object with a string "role"; TypeError when text is not a str.
    """
    ...
