"""The file tools through the module's C interface and through a chat turn, in an isolated
home: writes with their backups in ~/.kivo.db, '~' paths, failing writes and refused
overwrites."""
import json
import textwrap

import pytest

# Runs in the scenario: the backup rows of the isolated home's store, as (path, content) pairs.
BACKUP_ROWS = """
    import pwd, sqlite3
    home = pwd.getpwuid(os.getuid()).pw_dir
    def backup_rows():
        database = os.path.join(home, ".kivo.db")
        if not os.path.isfile(database):
            return []
        with sqlite3.connect(database) as db:
            db.text_factory = lambda raw: raw.decode("utf-8", "surrogateescape")
            tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
            if "file_version_history" not in tables:
                return []
            return [list(r) for r in db.execute("SELECT path, content FROM file_version_history ORDER BY id")]
    def write(path, content):
        return c_text(lib.tool_function_write_file, path.encode(), content.encode())
"""


def run(scenario, code, **kwargs):
    outcome = scenario(textwrap.dedent(BACKUP_ROWS) + textwrap.dedent(code), **kwargs)
    assert outcome.returncode == 0, outcome.stderr
    return outcome


def test_write_creates_missing_parents_and_needs_no_backup(scenario, tmp_path):
    outcome = run(scenario, """
        result([write("a/b/c.txt", "fresh"), backup_rows()])
    """)
    assert outcome.result == ["File successfully written.", []]
    assert (tmp_path / "a" / "b" / "c.txt").read_bytes() == b"fresh"
    assert "Creating backup::" not in outcome.stderr


@pytest.mark.parametrize("new", ["replacement\n", ""], ids=["content", "empty"])
def test_write_over_content_records_one_backup_of_the_old_bytes(scenario, tmp_path, new):
    target = tmp_path / "old.txt"
    old = "first line\nzweite Zeile \u00e9\x00after zero\n"
    target.write_bytes(old.encode())
    outcome = run(scenario, f"""
        result([write({str(target)!r}, {new!r}), backup_rows()])
    """)
    assert outcome.result == ["File successfully written.", [[str(target), old]]]
    assert target.read_bytes() == new.encode()
    assert f"Creating backup:: {target}\n" in outcome.stderr


def test_home_path_backs_up_and_writes_the_same_home_file(scenario, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "notes.txt").write_text("before")
    outcome = run(scenario, """
        result([write("~/notes.txt", "after"), backup_rows(), home,
                c_text(lib.tool_function_read_file, b"~/notes.txt")])
    """, home=home)
    answer, rows, real_home, read_back = outcome.result
    assert answer == "File successfully written."
    assert rows == [[real_home + "/notes.txt", "before"]]
    assert (home / "notes.txt").read_text() == "after"
    assert read_back == "after"
    assert not (tmp_path / "~").exists()


def test_home_paths_for_mkdir_and_chdir(scenario, tmp_path):
    home = tmp_path / "home"
    outcome = run(scenario, """
        made = c_text(lib.tool_function_mkdir, b"~/projects/new")
        moved = c_text(lib.tool_function_chdir, b"~/projects")
        result([made, moved, c_text(lib.tool_function_getpwd), home])
    """, home=home)
    made, moved, cwd, real_home = outcome.result
    assert [made, moved] == ["Directory successfully created.", "Directory successfully changed."]
    assert cwd == real_home + "/projects"
    assert (home / "projects" / "new").is_dir()
    assert not (tmp_path / "~").exists()


def test_a_device_is_refused_and_a_failed_write_is_reported(scenario, tmp_path):
    outcome = run(scenario, """
        import resource, signal
        refused = write("/dev/full", "data")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8, resource.RLIM_INFINITY))
        result([refused, write("limited.txt", "longer than eight bytes"), backup_rows()])
    """)
    assert outcome.result == ["Failed to write file: the path names no regular file!", "Failed to write file!", []]
    assert (tmp_path / "limited.txt").read_bytes() == b"longer t"


def test_failed_backup_refuses_the_overwrite(scenario, tmp_path):
    home = tmp_path / "home"
    (home / ".kivo.db").mkdir(parents=True)
    kept = tmp_path / "kept.txt"
    kept.write_bytes(b"precious")
    outcome = run(scenario, f"""
        result([write({str(kept)!r}, "clobber"), write("new.txt", "no old content")])
    """, home=home)
    assert outcome.result == ["Failed to back up the file before writing!", "File successfully written."]
    assert kept.read_bytes() == b"precious"
    assert (tmp_path / "new.txt").read_bytes() == b"no old content"


def test_path_ending_in_slash_creates_the_directory_and_fails_to_open(scenario, tmp_path):
    outcome = run(scenario, """
        result(write("dir/", "x"))
    """)
    assert outcome.result == "Failed to open file for writing!"
    assert "fopen failed: Is a directory\n" in outcome.stderr
    assert (tmp_path / "dir").is_dir()


def tool_call(call_id, name, **arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def test_a_chat_turn_runs_the_file_tools_in_order(service, scenario, tmp_path):
    (tmp_path / "work").mkdir()
    service.queue_message(None, tool_calls=[
        tool_call("1", "chdir", path="work"),
        {"id": "2", "type": "function", "function": {"name": "getpwd"}},
        tool_call("3", "mkdir", path="x/y/"),
        tool_call("4", "write_file", path="x/y/z.txt", content="from the model"),
        tool_call("5", "read_file", path="x/y/z.txt"),
        tool_call("6", "write_file", path="x/y/z.txt", content="second"),
        tool_call("7", "read_file", path="missing.txt"),
    ])
    service.queue_message("done")
    outcome = run(scenario, """
        result([kivopylib.chat("user", "do it"), backup_rows()])
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    reply, rows = outcome.result
    assert reply == "done"
    follow_up = json.loads(service.requests()[-1]["body"])
    contents = {m["tool_call_id"]: m["content"] for m in follow_up["messages"] if m.get("role") == "tool"}
    assert contents == {
        "1": "Directory successfully changed.",
        "2": str(tmp_path / "work"),
        "3": "Directory successfully created.",
        "4": "File successfully written.",
        "5": "from the model",
        "6": "File successfully written.",
        "7": "Failed to open file for reading!",
    }
    assert rows == [["x/y/z.txt", "from the model"]]
    assert (tmp_path / "work" / "x" / "y" / "z.txt").read_text() == "second"
