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
import os
import pwd
import sqlite3
import sys

try:
    import readline  # noqa: F401  (line editing and history for input())
except ImportError:
    pass

import kivopylib

PROMPT = "you> "


def store_path():
    return os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".kivo.db")


def backups(path=None):
    if not os.path.exists(store_path()):
        return []
    with sqlite3.connect(f"file:{store_path()}?mode=ro", uri=True) as db:
        query = "SELECT id, path, date, length(CAST(content AS BLOB)) FROM file_version_history"
        args = ()
        if path:
            query += " WHERE path IN (?, ?)"
            args = candidates(path)
        try:
            return db.execute(query + " ORDER BY id", args).fetchall()
        except sqlite3.OperationalError:
            return []


def candidates(path):
    """The texts a backup of path may be recorded under: as the tool was given it (with '~'
    expanded) or as an absolute path."""
    expanded = os.path.expanduser(path)
    return expanded, os.path.abspath(expanded)


def list_backups(path):
    rows = backups(path)
    if not rows:
        print("no backups recorded" + (f" for {path}" if path else ""))
    for _, file_path, date, size in rows:
        print(f"{date}  {size:>10} bytes  {file_path}")


def undo(path, ask=input):
    target = os.path.abspath(os.path.expanduser(path))
    row = None
    if os.path.exists(store_path()):
        with sqlite3.connect(f"file:{store_path()}?mode=ro", uri=True) as db:
            try:
                row = db.execute("SELECT content, date FROM file_version_history WHERE path IN (?, ?) "
                                 "ORDER BY id DESC LIMIT 1", candidates(path)).fetchone()
            except sqlite3.OperationalError:
                pass
    if not row:
        print(f"no backup recorded for {target}")
        return
    content, date = row
    data = content if isinstance(content, bytes) else content.encode("utf-8", "surrogateescape")
    if os.path.exists(target):
        answer = ask(f"overwrite {target} with the backup of {date} ({len(data)} bytes)? [y/N] ")
        if answer.strip().lower() not in ("y", "yes"):
            print("left as it is")
            return
    with open(target, "wb") as f:
        f.write(data)
    print(f"restored {target} from the backup of {date}")


def main():
    if not (os.environ.get("KIVO_KEY") is not None or os.environ.get("OPENAI_API_KEY") is not None):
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
        if text == "/help":
            print(__doc__)
            continue
        if text == "/reset":
            kivopylib.reset()
            print("new conversation")
            continue
        if text.split()[0] == "/backups":
            list_backups(text.split(maxsplit=1)[1] if " " in text else None)
            continue
        if text.split()[0] == "/undo":
            if " " not in text:
                print("usage: /undo PATH")
            else:
                undo(text.split(maxsplit=1)[1])
            continue
        print("… waiting for the model", file=sys.stderr, flush=True)
        try:
            reply = kivopylib.chat("user", line)
        except RuntimeError:
            print("kivo: the service gave no answer (details above). Check the key and "
                  "KIVO_BASE_URL, then try again.", file=sys.stderr)
            continue
        except KeyboardInterrupt:
            print("kivo: interrupted", file=sys.stderr)
            continue
        except UnicodeDecodeError:
            print("kivo: the reply was not valid UTF-8", file=sys.stderr)
            continue
        print(reply)


if __name__ == "__main__":
    sys.exit(main())
