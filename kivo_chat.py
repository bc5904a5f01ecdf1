#!/usr/bin/env python3
"""Interactive chat with kivopylib in this terminal.

usage: kivo [--yes] [--continue]

Each line you type is sent with kivopylib.chat("user", line) and the reply is printed, until end of
input (Ctrl-D). The model may run tools on this machine with your rights: shell commands, python3,
file reads and writes (each overwritten file is backed up first in ~/.kivo.db), directory listings,
a local key/value store, web search and URL fetch. Before a call that changes something or sends
data out (commands, Python code, writes, new directories, a change of directory, the store's
writes and queries, URL fetches, searches) kivo shows it and asks: yes, no, or always for that
tool in this session. Ctrl-C at the question declines and ends the turn. Reading calls (the
working directory, file reads, listings, db_get) run without asking.

Each conversation is kept in ~/.kivo.db after every turn.

Options:
  -y, --yes        run every call without asking (as /auto does)
  -c, --continue   resume the last conversation

Commands:
  /reset           start a new conversation (the last one stays kept)
  /continue        resume the last conversation before this one
  /history         the turns so far, shortened
  /auto            switch asking before calls off, or on again
  /backups [PATH]  list the file backups recorded before writes (path, date, size)
  /undo PATH       restore the newest backup of PATH (asks before overwriting)
  /help            this text

Environment variables:
  KIVO_KEY, OPENAI_API_KEY  API key (KIVO_KEY first); without either, the build's fallback key
  KIVO_MODEL                model (default gpt-4o-mini with a key from the environment,
                            gpt-3.5-turbo otherwise)
  KIVO_BASE_URL             base URL of an OpenAI-compatible service (default: the OpenAI API)
  KIVO_USE_TOOLS            "false" or "0": do not offer the tool catalogue in the request
  KIVO_USE_STRICT           "false" or "0": tool schemas without "strict": true
  KIVO_SEARCH_URL, KIVO_SEARCH_ENGINE_URL  search services for the web search tools
"""
import argparse
import contextlib
import ctypes
import json
import os
import pwd
import shutil
import socket
import sqlite3
import sys
import unicodedata
import urllib.parse

try:
    import readline  # line editing and history for input()
except ImportError:
    readline = None

import kivopylib

PROMPT = "you> "
QUESTION = "Allow? [y]es / [n]o / [a]lways for {tool}: "

# Calls that only read run without asking; every other tool (a new one included) asks.
READING_TOOLS = frozenset({"getpwd", "read_file", "directory_glob", "directory_rglob",
                           "index_source_directory", "db_get"})

CONVERSATIONS_TABLE = (
    "CREATE TABLE IF NOT EXISTS conversations ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "started DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')), "
    "entries TEXT NOT NULL)")
# Milliseconds, so that the conversation used last is told from one saved in the same second.
NOW = "strftime('%Y-%m-%d %H:%M:%f', 'now')"
STORE_BUSY_SECONDS = 5


def home():
    return pwd.getpwuid(os.getuid()).pw_dir


def store_path():
    return os.path.join(home(), ".kivo.db")


class StoreError(Exception):
    pass


def stored_text(data):
    """Text read from the store; content that is not UTF-8 keeps its exact bytes as surrogate
    escapes."""
    return data.decode("utf-8", "surrogateescape")


def read_store(query, args=()):
    """Rows of a query on the store, opened read-only; none when there is no store or no such
    table yet. Waits up to 5 seconds for a writer's lock, as the module does."""
    if not os.path.exists(store_path()):
        return []
    try:
        with contextlib.closing(sqlite3.connect(f"file:{store_path()}?mode=ro", uri=True,
                                                timeout=STORE_BUSY_SECONDS)) as db:
            db.text_factory = stored_text
            return db.execute(query, args).fetchall()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            return []
        raise StoreError(f"cannot read {store_path()}: {error}") from None
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {store_path()}: {error}") from None


@contextlib.contextmanager
def writable_store():
    """A connection to the store that commits when the block ends. A store that does not exist
    yet is created readable by the user only, as it holds the conversations."""
    path = store_path()
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass
    except OSError as error:
        raise StoreError(f"cannot create {path}: {error.strerror or error}") from None
    try:
        with contextlib.closing(sqlite3.connect(path, timeout=STORE_BUSY_SECONDS)) as db:
            db.text_factory = stored_text
            with db:
                db.execute(CONVERSATIONS_TABLE)
                yield db
    except sqlite3.Error as error:
        raise StoreError(f"cannot write {path}: {error}") from None


def resolved(path):
    """An absolute form of path; a leading '~' stands for the home, as in the module's tools."""
    return os.path.abspath(home() + path[1:] if path.startswith("~") else path)


def visible(text):
    """text with what a terminal would not show as it is (control and format characters, bytes
    that are not UTF-8) written as escapes, so that what the user approves is what runs."""
    shown = []
    for character in text:
        code = ord(character)
        if character in "\n\t" or unicodedata.category(character) not in ("Cc", "Cf", "Cs", "Zl", "Zp"):
            shown.append(character)
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            shown.append(f"\\x{code - 0xDC00:02x}")
        else:
            shown.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
    return "".join(shown)


def shortened(text, width):
    """text on one line, its runs of white space made single blanks, cut to width characters."""
    line = " ".join(visible(text).split())
    return line if len(line) <= width else line[:width - 1] + "…"


def indented(text):
    return "\n".join("    " + line for line in visible(text).split("\n"))


# ---- Asking before a call ----------------------------------------------------------------

def argument_text(arguments, key):
    """A parameter as the tool gets it (a string's characters, any other value's JSON), or None."""
    value = arguments.get(key) if isinstance(arguments, dict) else None
    if value is None or isinstance(value, str):
        return value
    return json.dumps(value)


def size_of(text):
    count = len(text.encode("utf-8", "surrogateescape"))
    return f"{count} byte" if count == 1 else f"{count} bytes"


def describe_call(name, arguments):
    """What the call is about to do, as the user should see it before saying yes."""
    def given(*keys):
        values = [argument_text(arguments, key) for key in keys]
        return None if None in values else values

    if name in ("linux_terminal_execute", "linux_terminal_execute_interactive") and given("command"):
        where = "on your terminal" if name.endswith("interactive") else "with /bin/sh"
        return f"kivo wants to run this command {where}:\n" + indented(given("command")[0])
    if name == "python_execute" and given("source"):
        source = given("source")[0]
        return f"kivo wants to run this Python code ({source.count(chr(10)) + 1} lines):\n" + indented(source)
    if name == "write_file" and given("path", "content"):
        path, content = given("path", "content")
        target = resolved(path)
        state = "it exists, and is backed up first" if os.path.lexists(target) else "a new file"
        return f"kivo wants to write {size_of(content)} to {visible(target)} ({state})"
    if name == "mkdir" and given("path"):
        return f"kivo wants to create the directory {visible(resolved(given('path')[0]))}"
    if name == "chdir" and given("path"):
        return f"kivo wants to change the working directory to {visible(resolved(given('path')[0]))}"
    if name == "db_set" and given("key", "value"):
        key, value = given("key", "value")
        return f"kivo wants to store {size_of(value)} under the key {visible(key)!r} in ~/.kivo.db"
    if name == "db_query" and given("query"):
        return "kivo wants to run this SQL on ~/.kivo.db:\n" + indented(given("query")[0])
    if name == "http_fetch" and given("url"):
        return f"kivo wants to fetch {visible(given('url')[0])}"
    if name in ("web_search", "web_search_news") and given("query"):
        what = "the news" if name == "web_search_news" else "the web"
        return f"kivo wants to search {what} for: {visible(urllib.parse.unquote_plus(given('query')[0]))}"
    shown = json.dumps(arguments, ensure_ascii=False) if isinstance(arguments, dict) else arguments
    return f"kivo wants to call {visible(name)} with the arguments: {visible(str(shown))}"


def ask(question):
    """The user's answer; the answer is not kept in the line history beside the messages."""
    answer = input(question)
    if readline and answer.strip() and readline.get_current_history_length() > 0:
        readline.remove_history_item(readline.get_current_history_length() - 1)
    return answer.strip().lower()


class Approval:
    """The module's approval callback: asks before calls that change the machine or send data
    out, unless asking is off or the user allowed that tool for the session."""

    def __init__(self, asking=True):
        self.asking = asking
        self.always = set()

    def __call__(self, name, arguments):
        if not self.asking or name in READING_TOOLS or name in self.always:
            return True
        print(describe_call(name, arguments), file=sys.stderr, flush=True)
        try:
            answer = ask(QUESTION.format(tool=visible(name)))
        except EOFError:
            answer = ""
            print(file=sys.stderr)
        # A KeyboardInterrupt goes on to the module: the call is declined and the turn ends.
        if answer in ("a", "always"):
            self.always.add(name)
            print(f"kivo: {visible(name)} runs without asking for the rest of this session", file=sys.stderr)
            return True
        if answer in ("y", "yes"):
            return True
        print("kivo: declined; the model is told so", file=sys.stderr)
        return False


# ---- Conversations kept in the store -----------------------------------------------------

def turn_count(entries):
    return sum(1 for entry in entries if entry.get("role") == "user")


def parsed_entries(text):
    """The entries of a kept conversation, or None when the text is not a list of entries."""
    try:
        entries = json.loads(text)
    except ValueError:
        return None
    if not isinstance(entries, list) or not all(
            isinstance(entry, dict) and isinstance(entry.get("role"), str) for entry in entries):
        return None
    return entries


class Conversations:
    """The program's conversations in the store's conversations table: the current one is
    written after every turn, under its own row."""

    def __init__(self):
        self.current = None  # row id, None until the conversation has a first entry
        self.save_failed = False

    def save(self):
        text = kivopylib.history()
        if self.current is None and text == "[]":
            return
        try:
            text.encode("utf-8")
            value = text
        except UnicodeEncodeError:  # raw bytes of a tool's output: kept exactly, as a blob
            value = text.encode("utf-8", "surrogateescape")
        try:
            with writable_store() as db:
                updated = self.current is not None and db.execute(
                    f"UPDATE conversations SET entries = ?, updated = {NOW} WHERE id = ?",
                    (value, self.current)).rowcount
                if not updated:
                    self.current = db.execute("INSERT INTO conversations (entries) VALUES (?)", (value,)).lastrowid
        except StoreError as error:
            if not self.save_failed:
                print(f"kivo: this conversation is not kept: {error}", file=sys.stderr)
            self.save_failed = True
            return
        self.save_failed = False

    def start_new(self):
        kivopylib.reset()
        kept = self.current is not None
        self.current = None
        return kept

    def resume_last(self):
        """Loads the conversation used last, other than the current one, in place of the
        current one; says what happened."""
        rows = read_store("SELECT id, datetime(started, 'localtime'), entries FROM conversations "
                          "WHERE id IS NOT ? ORDER BY updated DESC, id DESC LIMIT 1", (self.current,))
        if not rows:
            print("no earlier conversation is kept")
            return
        row_id, started, text = rows[0]
        text = stored_text(text) if isinstance(text, bytes) else text
        entries = parsed_entries(text)
        previous = kivopylib.history()
        try:
            if entries is None:
                raise ValueError("not a list of entries")
            kivopylib.reset()
            kivopylib.restore(text)
        except ValueError:
            kivopylib.reset()
            kivopylib.restore(previous)
            print(f"kivo: the conversation of {started} in {store_path()} cannot be read back", file=sys.stderr)
            return
        self.current = row_id
        turns = turn_count(entries)
        print(f"continuing the conversation of {started} ({turns} turn{'' if turns == 1 else 's'}; "
              "/history shows it)")


def show_history():
    """One line per entry, cut to the terminal's width."""
    entries = parsed_entries(kivopylib.history()) or []
    if not entries:
        print("no turns yet")
    columns = max(shutil.get_terminal_size().columns, 40)

    def show(prefix, text):
        print(prefix + shortened(text, columns - len(prefix)))

    tools = {}
    turn = 0
    for entry in entries:
        role = entry["role"]
        content = entry.get("content", entry.get("tool_result"))
        text = content if isinstance(content, str) else ("" if content is None else json.dumps(content))
        if role == "user":
            turn += 1
            show(f"{turn:>3} you: ", text)
        elif role == "assistant":
            calls = entry.get("tool_calls")
            for call in calls if isinstance(calls, list) else []:
                function = call.get("function") if isinstance(call, dict) else None
                if not isinstance(function, dict):
                    continue
                name = shortened(str(function.get("name")), 40)
                tools[str(call.get("id"))] = name
                show(f"    kivo calls {name} ", str(function.get("arguments", "")))
            if text:
                show("    kivo: ", text)
        elif role == "tool":
            show(f"    {tools.get(str(entry.get('tool_call_id')), 'tool')} answered: ", text)
        else:
            show(f"    {shortened(role, 20)}: ", text)


# ---- Backups -----------------------------------------------------------------------------

def backups(path=None):
    """The recorded backups (id, path, date, size in bytes), oldest first; with path, only those
    of that file. A backup is recorded under the path the tool was given, which may be relative:
    it is taken against the working directory, which the chat shares with the module's tools."""
    rows = read_store("SELECT id, path, date, length(CAST(content AS BLOB)) FROM file_version_history "
                      "ORDER BY id")
    if path:
        rows = [row for row in rows if resolved(row[1]) == resolved(path)]
    return rows


def list_backups(path):
    rows = backups(path)
    if not rows:
        print("no backups recorded" + (f" for {path}" if path else ""))
    for _, file_path, date, size in rows:
        print(f"{date}  {size:>10} bytes  {visible(file_path)}")


def confirm(question, ask=input):
    try:
        return ask(question).strip().lower() in ("y", "yes")
    except (EOFError, KeyboardInterrupt):
        print()
        return False


def undo(path, ask=input):
    target = resolved(path)
    recorded = backups(path)
    if not recorded:
        print(f"no backup recorded for {target}")
        return
    newest = recorded[-1][0]
    content, date = read_store("SELECT content, date FROM file_version_history WHERE id = ?", (newest,))[0]
    data = content if isinstance(content, bytes) else content.encode("utf-8", "surrogateescape")
    if os.path.lexists(target):
        if not confirm(f"overwrite {target} with the backup of {date} ({len(data)} bytes)? [y/N] ", ask):
            print("left as it is")
            return
    try:
        with open(target, "wb") as f:
            f.write(data)
    except OSError as error:
        print(f"kivo: cannot restore {target}: {error.strerror or error}", file=sys.stderr)
        return
    print(f"restored {target} from the backup of {date}")


# ---- Failed turns ------------------------------------------------------------------------

def key_is_set():
    return os.environ.get("KIVO_KEY") is not None or os.environ.get("OPENAI_API_KEY") is not None


def module_text(name):
    function = getattr(ctypes.CDLL(kivopylib.__file__), name)
    function.restype = ctypes.c_char_p
    return (function() or b"").decode("utf-8", "replace")


def unreachable_reason(url):
    """Why no connection to the service at url can be made, or None when one can."""
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError:
        return "the port in the URL is not a number"
    if not parts.hostname:
        return "the URL names no host"
    try:
        with socket.create_connection((parts.hostname, port), timeout=5):
            return None
    except OSError as error:
        return error.strerror or str(error) or type(error).__name__


NO_KEY = "no API key is set: export KIVO_KEY or OPENAI_API_KEY and start again."


def explain_failure(error):
    """One line on why a turn got no answer and what to do, after the module's own details."""
    url = getattr(error, "url", None) or module_text("get_completions_api_url")
    status = getattr(error, "status_code", None)
    detail = getattr(error, "message", None) or ""
    code = getattr(error, "code", None)
    said = f"{status}: {detail}" if detail else f"{status}"
    if isinstance(error, kivopylib.AuthenticationError):
        if not key_is_set():
            return f"kivo: the service refused the request ({said}), and {NO_KEY}"
        return (f"kivo: the service refused the API key ({said}). Set KIVO_KEY (or OPENAI_API_KEY) to a "
                "valid key and start again.")
    if isinstance(error, kivopylib.PermissionDeniedError):
        return (f"kivo: the service does not allow this key to do that ({said}). Check the key in KIVO_KEY "
                "(or OPENAI_API_KEY) and the model in KIVO_MODEL.")
    if isinstance(error, kivopylib.RateLimitError):
        if code == "insufficient_quota":
            return f"kivo: the account behind the key has no quota left ({said}). Check its plan and billing."
        return f"kivo: the service is limiting requests ({said}). Wait a little, then send your message again."
    if isinstance(error, kivopylib.BadRequestError) and code == "context_length_exceeded":
        return (f"kivo: this conversation is now longer than the model accepts ({said}). /reset starts a new "
                "one; this one stays kept, and /continue brings it back.")
    if isinstance(error, kivopylib.NotFoundError):
        model = module_text("get_prompt_model")
        if code == "model_not_found" or (model and model in detail):
            return (f"kivo: the service does not offer the model {model!r} ({said}). Set KIVO_MODEL to a "
                    "model it offers and start again.")
        return f"kivo: the service has nothing at {url} ({said}). Check KIVO_BASE_URL."
    if isinstance(error, kivopylib.InternalServerError):
        return f"kivo: the service failed ({said}). Try again in a moment."
    if isinstance(error, kivopylib.APIStatusError):
        return f"kivo: the service refused the request ({said})."
    if isinstance(error, kivopylib.APIResponseValidationError):
        return f"kivo: the answer from {url} was not a chat completion ({detail}). Check KIVO_BASE_URL."
    if isinstance(error, kivopylib.APITimeoutError):
        return f"kivo: the service at {url} did not answer in time. Try again, or check KIVO_BASE_URL."
    reason = unreachable_reason(url)
    if reason or isinstance(error, kivopylib.APIConnectionError):
        return (f"kivo: cannot reach the service at {url} ({reason or detail}). Start it, or "
                "point KIVO_BASE_URL at one that runs.")
    if not key_is_set():
        return f"kivo: the service gave no answer, and {NO_KEY}"
    return ("kivo: the service gave no answer (details above). Check the key, KIVO_MODEL and "
            "KIVO_BASE_URL, then try again.")


# ---- The program -------------------------------------------------------------------------

class Session:
    def __init__(self, asking):
        self.approval = Approval(asking)
        self.conversations = Conversations()

    def run_command(self, text):
        """Runs a /command; False when text is not one."""
        words = text.split(maxsplit=1)
        argument = words[1] if len(words) > 1 else None
        if words[0] == "/help":
            print(__doc__)
        elif words[0] == "/reset":
            kept = self.conversations.start_new()
            print("new conversation" + (" (the last one is kept: /continue brings it back)" if kept else ""))
        elif words[0] == "/continue":
            self.conversations.resume_last()
        elif words[0] == "/history":
            show_history()
        elif words[0] == "/auto":
            self.approval.asking = not self.approval.asking
            print("asking before each call" if self.approval.asking else "calls run without asking")
        elif words[0] == "/backups":
            list_backups(argument)
        elif words[0] == "/undo":
            if argument:
                undo(argument)
            else:
                print("usage: /undo PATH")
        else:
            return False
        return True

    def turn(self, line):
        # The module holds the interpreter while the turn runs, so the indicator is one line
        # written before it starts; tool output that the module echoes follows below it.
        try:
            print("… waiting for the model", file=sys.stderr, flush=True)
            print(kivopylib.chat("user", line))
        except KeyboardInterrupt:
            print("kivo: interrupted; the turn was taken back", file=sys.stderr)
        except RuntimeError as error:
            print(explain_failure(error), file=sys.stderr)
        self.conversations.save()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="kivo", description="Chat with a model that can use this machine.")
    parser.add_argument("-y", "--yes", action="store_true", help="run every tool call without asking")
    parser.add_argument("-c", "--continue", dest="resume", action="store_true",
                        help="resume the last conversation")
    return parser.parse_args(argv)


def main(argv=None):
    options = parse_arguments(argv)
    session = Session(asking=not options.yes)
    kivopylib.set_approval(session.approval)
    if not key_is_set():
        print("kivo: neither KIVO_KEY nor OPENAI_API_KEY is set; the build's fallback key is used "
              "(empty unless the module was built with one).", file=sys.stderr)
    try:
        if options.resume:
            session.conversations.resume_last()
    except StoreError as error:
        print(f"kivo: {error}", file=sys.stderr)
    print("kivo chat: type a message, /help for commands, Ctrl-D to leave.", file=sys.stderr)
    while True:
        try:
            line = input(PROMPT)
        except EOFError:
            print(file=sys.stderr)
            return 0
        except KeyboardInterrupt:
            print(file=sys.stderr)
            continue
        text = line.strip()
        if not text:
            continue
        try:
            if not session.run_command(text):
                session.turn(line)
        except StoreError as error:
            print(f"kivo: {error}", file=sys.stderr)
        except KeyboardInterrupt:  # in a command, or while the turn was being kept
            print("\nkivo: interrupted", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
