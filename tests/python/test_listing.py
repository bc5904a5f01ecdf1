"""The listing tools directory_glob and directory_rglob through the module's C interface, on a
small tree built per test: files, subdirectories, a hidden directory with a match, a dangling
link, a pair of links that point at each other and a link to a directory; links that lead back
up the tree."""
import collections
import ctypes
import json
import os
import time

import pytest

import kivopylib

lib = ctypes.CDLL(kivopylib.__file__)
libc = ctypes.CDLL(None)
for function in (lib.tool_function_directory_glob, lib.tool_function_directory_rglob):
    function.restype = ctypes.c_void_p
    function.argtypes = [ctypes.c_char_p]

MEMBERS = ["name", "modification_date", "creation_date", "type", "size_bytes"]


def call(function, pattern):
    pointer = function(None if pattern is None else pattern.encode())
    assert pointer, "a handler must always return a text"
    try:
        return ctypes.string_at(pointer).decode()
    finally:
        libc.free(ctypes.c_void_p(pointer))


def glob_text(pattern):
    return call(lib.tool_function_directory_glob, pattern)


def rglob_text(pattern):
    return call(lib.tool_function_directory_rglob, pattern)


def names(text):
    return [entry["name"] for entry in json.loads(text)]


def stamp(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


@pytest.fixture
def tree(tmp_path, monkeypatch):
    root = tmp_path / "tree"
    for directory in ("lib/sub", ".cache"):
        (root / directory).mkdir(parents=True)
    for path, content in {"a.c": "int a", "b.txt": "b", ".hidden.c": "", "lib/util.c": "u",
                          "lib/sub/x.c": "x", ".cache/a.c": "c"}.items():
        (root / path).write_text(content)
    os.symlink("missing", root / "dangling.c")
    os.symlink("ring2", root / "ring1")
    os.symlink("ring1", root / "ring2")
    os.symlink("lib/sub", root / "tolib")
    monkeypatch.chdir(root)
    return root


def in_directory_order(directory, *groups):
    """Concatenates groups (name -> list of expected names) in the order the directory yields
    those names, which is the walk's order and not a sorted one."""
    wanted = dict(groups)
    order = [entry.name for entry in os.scandir(directory) if entry.name in wanted]
    assert sorted(order) == sorted(wanted)
    return [name for key in order for name in wanted[key]]


def test_glob_entry_text_members_and_types(tree):
    status = os.stat("a.c")
    text = glob_text("a.c")
    assert text == ('[\n  {\n    "name":"a.c",\n    "modification_date":"%s",\n    "creation_date":"%s",\n'
                    '    "type":"file",\n    "size_bytes":5\n  }\n]' % (stamp(status.st_mtime), stamp(status.st_ctime)))
    entry = json.loads(glob_text("lib/util.c"), object_pairs_hook=collections.OrderedDict)[0]
    assert list(entry) == MEMBERS
    assert [type(entry[key]) for key in MEMBERS] == [str, str, str, str, int]
    assert '"lib\\/util.c"' in glob_text("lib/util.c")


@pytest.mark.parametrize("pattern, kind", [("lib", "directory"), ("tolib", "directory"), ("b.txt", "file"),
                                           ("/dev/null", "other")])
def test_glob_type_follows_links(tree, pattern, kind):
    (entry,) = json.loads(glob_text(pattern))
    assert entry["type"] == kind
    assert entry["size_bytes"] == os.stat(pattern).st_size


def test_large_sizes_are_64_bit(tree):
    with open("big", "wb") as f:
        f.truncate(5 * 2**32 + 7)
    assert json.loads(glob_text("big"))[0]["size_bytes"] == 5 * 2**32 + 7


def test_creation_date_is_the_status_change_time(tree):
    os.utime("b.txt", (1_000_000_000, 1_000_000_000))
    before = json.loads(glob_text("b.txt"))[0]
    time.sleep(1.1)
    os.chmod("b.txt", 0o600)
    after = json.loads(glob_text("b.txt"))[0]
    assert after["modification_date"] == before["modification_date"] == stamp(1_000_000_000)
    assert after["creation_date"] == stamp(os.stat("b.txt").st_ctime)
    assert after["creation_date"] > before["creation_date"]


@pytest.mark.parametrize("pattern, expected", [
    (".", ["a.c", "b.txt", "lib", "tolib"]),
    ("*", ["a.c", "b.txt", "lib", "tolib"]),
    ("lib", ["lib"]),
    ("lib/*", ["lib/sub", "lib/util.c"]),
    ("*/*.c", ["lib/util.c", "tolib/x.c"]),
    (".*", [".", "..", ".cache", ".hidden.c"]),
    ("lib/", ["lib/"]),
])
def test_glob_lists_sorted_matches(tree, pattern, expected):
    assert names(glob_text(pattern)) == expected


def test_glob_leaves_out_what_stat_cannot_examine(tree, capfd):
    assert names(glob_text("*.c")) == ["a.c"]
    assert names(glob_text("ring*")) == []
    err = capfd.readouterr().err
    assert err.count("stat failed: ") == 3
    assert "glob failed" not in err


@pytest.mark.parametrize("pattern", ["nothing*", "lib/sub/*.h", "missing/*", None])
def test_no_match_gives_empty_text_and_empty_array(tree, capfd, pattern):
    assert glob_text(pattern) == ""
    assert json.loads(rglob_text(pattern)) == []
    if pattern is not None:
        assert capfd.readouterr().err.startswith("glob failed")


def rglob_cases(root):
    return {
        "*.c": ["a.c"] + in_directory_order(root, ("lib", ["lib/util.c", "lib/sub/x.c"]),
                                            (".cache", [".cache/a.c"]), ("tolib", ["tolib/x.c"])),
        ".": in_directory_order(root, ("a.c", ["a.c"]), ("b.txt", ["b.txt"]), ("lib", ["lib"]),
                                ("tolib", ["tolib"]))
             + in_directory_order(root, ("lib", in_directory_order(root / "lib", ("sub", ["lib/sub"]),
                                                                   ("util.c", ["lib/util.c"]))
                                         + ["lib/sub/x.c"]),
                                  (".cache", [".cache/a.c"]), ("tolib", ["tolib/x.c"])),
        "./*.c": ["./a.c"] + in_directory_order(root, ("lib", ["lib/util.c", "lib/sub/x.c"]),
                                                (".cache", [".cache/a.c"]), ("tolib", ["tolib/x.c"])),
        "lib/*.c": ["lib/util.c", "lib/sub/x.c"],
        "sub": ["lib/sub"],
        "lib/": ["lib/", "lib/sub/"],
        "*/*.c": in_directory_order(root, ("lib", ["lib/util.c"]), ("tolib", ["tolib/x.c"])),
        "*.txt": ["b.txt"],
    }


@pytest.mark.parametrize("pattern", ["*.c", ".", "./*.c", "lib/*.c", "sub", "lib/", "*/*.c", "*.txt"])
def test_rglob_walks_depth_first_in_directory_order(tree, pattern):
    assert names(rglob_text(pattern)) == rglob_cases(tree)[pattern]


def test_rglob_takes_names_below_the_first_level_as_they_stand(tmp_path, monkeypatch):
    directories = ["[ab]", "a", "b", "x*y", "back\\slash", "q?"]
    for directory in directories:
        (tmp_path / directory).mkdir()
        (tmp_path / directory / "in.c").write_text("x")
    monkeypatch.chdir(tmp_path)
    assert sorted(names(rglob_text("*.c"))) == sorted(directory + "/in.c" for directory in directories)


def test_rglob_from_the_root_does_not_descend(tree):
    assert sorted(names(rglob_text("/*"))) == names(glob_text("/*"))


# Links back to a directory the walk is inside: (files, links as name -> target, pattern, result).
LINK_LOOPS = [
    (["x.c"], {"l1": ".", "l2": "."}, "*.c", ["x.c"]),
    (["c/x.c"], {"c/self": "."}, "c/*.c", ["c/x.c"]),
    (["x.c", "sub/y.c"], {"sub/up": ".."}, "*.c", ["x.c", "sub/y.c"]),
    (["a/b/z.c"], {"a/b/top": "../.."}, "*.c", ["a/b/z.c"]),
]


def test_rglob_never_walks_a_directory_it_is_inside(scenario, tmp_path):
    cases = []
    for number, (files, links, pattern, _) in enumerate(LINK_LOOPS):
        root = tmp_path / f"case{number}"
        for name in files:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("x")
        for name, target in links.items():
            os.symlink(target, root / name)
        cases.append([str(root), pattern])
    # A walk that follows such links goes round until the path limit, 2^depth paths for two
    # links: run it where a time limit can end it.
    outcome = scenario(f"""
        found = []
        for root, pattern in {cases!r}:
            os.chdir(root)
            found.append([e["name"] for e in json.loads(c_text(lib.tool_function_directory_rglob, pattern.encode()))])
        result(found)
    """, timeout=60)
    assert outcome.result == [expected for *_, expected in LINK_LOOPS], outcome.stderr


def test_rglob_reaches_deep_trees_and_skips_paths_past_the_limit(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    segment = "d" * 99
    for depth in range(45):
        os.mkdir(segment)
        os.chdir(segment)
        with open("x.c", "w"):
            pass
    monkeypatch.chdir(tmp_path)
    found = names(rglob_text("*.c"))
    # Every level up to where "<dirs>/x.c" still fits 4095 characters, none beyond, none cut.
    assert found == [(segment + "/") * depth + "x.c" for depth in range(1, 41)]


def test_home_patterns(scenario, tmp_path):
    home = tmp_path / "home"
    (home / "deeper").mkdir(parents=True)
    (home / "top.c").write_text("t")
    (home / "deeper" / "low.c").write_text("l")
    (tmp_path / "cwd").mkdir()
    outcome = scenario("""
        home = os.path.expanduser("~")
        listing = json.loads(c_text(lib.tool_function_directory_glob, b"~/*"))
        walk = json.loads(c_text(lib.tool_function_directory_rglob, b"~/*.c"))
        result({"home": home, "glob": [e["name"] for e in listing], "rglob": [e["name"] for e in walk],
                "listed": sorted(n for n in os.listdir(home) if not n.startswith("."))})
    """, home=home, cwd=tmp_path / "cwd")
    got = outcome.result
    assert got["glob"] == [got["home"] + "/" + name for name in got["listed"]]
    assert "top.c" in got["listed"]
    assert got["rglob"] == [got["home"] + "/top.c"]


def link_fan(root, depth):
    """d0 .. d<depth>, each holding two links to the next: 2^depth paths to walk, and no link
    that leads back to a directory on the way."""
    for level in range(depth + 1):
        (root / f"d{level}").mkdir(parents=True)
    for level in range(depth):
        for name in ("a", "b"):
            os.symlink(f"../d{level + 1}", root / f"d{level}" / name)
    return "d0/*.c"


def deep_sources(root, depth=900, files=10000):
    """Source files at the bottom of a chain of directories: each one costs a lookup of the
    whole chain, so indexing takes seconds."""
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    for number in range(files):
        os.close(os.open(f"f{number}.c", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.close(fd)
    return str(root)


class Asked:
    """Stands in for the readiness file: ready once the service has had the turn's first
    request, which it answers with the tool call."""

    def __init__(self, service, count):
        self.service, self.count = service, count

    def exists(self):
        return len(self.service.requests()) >= self.count


@pytest.mark.parametrize("tool, tree", [
    pytest.param("directory_rglob", lambda root: link_fan(root, 30), id="rglob"),
    pytest.param("index_source_directory", deep_sources, id="index"),
])
def test_ctrl_c_during_a_long_walk(service, tmp_path, tool, tree):
    from test_interrupt import run_in_own_group
    home = tmp_path / "home"
    home.mkdir()
    path = tree(tmp_path / "tree")
    service.queue_message("earlier")
    service.queue_message(None, tool_calls=[
        {"id": "call_walk", "type": "function", "function": {"name": tool, "arguments": json.dumps({"path": path})}}])
    value, stderr, signalled, _ = run_in_own_group(f"""
        import time
        os.chdir({str(tmp_path / "tree")!r})
        kivopylib.chat("user", "first")
        try:
            kivopylib.chat("user", "walk it")
            raised = None
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        stopped = time.time()
        result([raised, stopped, kivopylib.chat("user", "after")])
    """, home, tmp_path, {"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"}, Asked(service, 2))
    assert value is not None, stderr
    raised, stopped, reply = value
    assert raised == "KeyboardInterrupt", stderr
    assert stopped - signalled < 1.0
    assert reply == "ok"
    requests = service.requests()
    assert len(requests) == 3
    last = json.loads(requests[-1]["body"])["messages"]
    assert [(m["role"], m.get("content")) for m in last] == [
        ("user", "first"), ("assistant", "earlier"), ("user", "after")]
    assert "Failed" not in stderr
