#!/usr/bin/env python3
"""Interactive chat with kivopylib in this terminal.

Each line you type is sent with kivopylib.chat("user", line) and the reply is printed, until end of
input (Ctrl-D). The model may run tools on this machine with your rights: shell commands, python3,
file reads and writes (each overwritten file is backed up first in ~/.kivo.db), directory listings,
a local key/value store, web search and URL fetch.

Commands:
  /reset           start a new conversation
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
import contextlib
import ctypes
import os
import pwd
import socket
import sqlite3
import sys
import urllib.parse

try:
    import readline  # noqa: F401  (line editing and history for input())
except ImportError:
    pass

import kivopylib

PROMPT = "you> "


def store_path():
    return os.path.join(home(), ".kivo.db")


class StoreError(Exception):
    pass


def read_store(query, args=()):
    """Rows of a query on the store, opened read-only; none when there is no store or no backup
    table yet. Waits up to 5 seconds for a writer's lock, as the module does."""
    if not os.path.exists(store_path()):
        return []
    try:
        with contextlib.closing(sqlite3.connect(f"file:{store_path()}?mode=ro", uri=True, timeout=5)) as db:
            # Backed-up content need not be UTF-8; surrogateescape gives back its exact bytes.
            db.text_factory = lambda data: data.decode("utf-8", "surrogateescape")
            return db.execute(query, args).fetchall()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            return []
        raise StoreError(f"cannot read {store_path()}: {error}") from None
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {store_path()}: {error}") from None


def home():
    return pwd.getpwuid(os.getuid()).pw_dir


def resolved(path):
    """An absolute form of path; a leading '~' stands for the home, as in the module's tools."""
    return os.path.abspath(home() + path[1:] if path.startswith("~") else path)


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
        print(f"{date}  {size:>10} bytes  {file_path}")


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


def key_is_set():
    return os.environ.get("KIVO_KEY") is not None or os.environ.get("OPENAI_API_KEY") is not None


def completions_url():
    function = ctypes.CDLL(kivopylib.__file__).get_completions_api_url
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


def explain_failure():
    """One clear line on why a turn got no answer, after the module's own details."""
    url = completions_url()
    reason = unreachable_reason(url)
    if reason:
        return (f"kivo: cannot reach the service at {url} ({reason}). Start it, or "
                "point KIVO_BASE_URL at one that runs.")
    if not key_is_set():
        return ("kivo: the service gave no answer, and no API key is set: "
                "export KIVO_KEY or OPENAI_API_KEY and start again.")
    return ("kivo: the service gave no answer (details above). Check the key, KIVO_MODEL and "
            "KIVO_BASE_URL, then try again.")


def run_command(text):
    """Runs a /command; False when text is not one."""
    words = text.split(maxsplit=1)
    argument = words[1] if len(words) > 1 else None
    if words[0] == "/help":
        print(__doc__)
    elif words[0] == "/reset":
        kivopylib.reset()
        print("new conversation")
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


def main():
    if not key_is_set():
        print("kivo: neither KIVO_KEY nor OPENAI_API_KEY is set; the build's fallback key is used "
              "(empty unless the module was built with one).", file=sys.stderr)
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
            if run_command(text):
                continue
        except StoreError as error:
            print(f"kivo: {error}", file=sys.stderr)
            continue
        # The module holds the interpreter while the turn runs, so the indicator is one line
        # written before it starts; tool output that the module echoes follows below it.
        print("… waiting for the model", file=sys.stderr, flush=True)
        try:
            reply = kivopylib.chat("user", line)
        except RuntimeError:
            print(explain_failure(), file=sys.stderr)
            continue
        except KeyboardInterrupt:
            print("kivo: interrupted; the turn was taken back", file=sys.stderr)
            continue
        except UnicodeDecodeError:
            print("kivo: the reply was not valid UTF-8", file=sys.stderr)
            continue
        print(reply)


if __name__ == "__main__":
    sys.exit(main())
