"""The source index through the module: the record table as C callers see it, and a chat turn
whose tool call indexes a tree."""
import json


def make_tree(root):
    (root / "src" / "deep").mkdir(parents=True)
    (root / "main.c").write_text("int main;")
    (root / "src" / "util.py").write_text("x = 1\n")
    (root / "src" / "deep" / "Makefile").write_text("all:\n")
    (root / "node_modules").mkdir()
    (root / "node_modules" / "dep.js").write_text("")


def test_records_are_visible_as_c_structures(scenario, tmp_path):
    make_tree(tmp_path / "tree")
    outcome = scenario(f"""
        class FileInfo(ctypes.Structure):
            _fields_ = [("name", ctypes.c_char * 4096), ("modification_date", ctypes.c_char * 20),
                        ("creation_date", ctypes.c_char * 20), ("type", ctypes.c_char * 10),
                        ("size", ctypes.c_int64)]
        count = ctypes.c_int64.in_dll(lib, "file_count")
        table = (FileInfo * 20000).in_dll(lib, "file_list")
        start = count.value
        lib.index_directory.argtypes = [ctypes.c_char_p]
        text = c_text(lib.index_directory, {str(tmp_path / "tree")!r}.encode())
        records = [dict(name=table[i].name.decode(), type=table[i].type.decode(), size=table[i].size,
                        modified=table[i].modification_date.decode())
                   for i in range(count.value)]
        result(dict(start=start, text=text, records=records))
    """)
    assert outcome.result is not None, outcome.stderr
    assert outcome.result["start"] == 0
    records = {r["name"]: r for r in outcome.result["records"]}
    tree = tmp_path / "tree"
    assert set(records) == {str(tree / "main.c"), str(tree / "src" / "util.py"), str(tree / "src" / "deep" / "Makefile")}
    assert records[str(tree / "main.c")]["size"] == 9
    assert records[str(tree / "main.c")]["type"] == "file"
    assert len(records[str(tree / "main.c")]["modified"]) == 19


def test_chat_turn_sends_the_index_as_tool_content(service, scenario, tmp_path):
    make_tree(tmp_path / "tree")
    arguments = json.dumps({"path": str(tmp_path / "tree")})
    service.queue_message(None, tool_calls=[{"id": "call_1", "type": "function", "function": {
        "name": "index_source_directory", "arguments": arguments}}])
    service.queue_message("indexed")
    outcome = scenario("""
        result(kivopylib.chat("user", "index it"))
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "k"})
    assert outcome.result == "indexed", outcome.stderr
    follow_up = json.loads(service.requests()[1]["body"])
    tool_message = follow_up["messages"][-1]
    assert tool_message["role"] == "tool" and tool_message["tool_call_id"] == "call_1"

    def names(elements):
        found = []
        for element in elements:
            found += names(element) if isinstance(element, list) else [element["file_name"]]
        return found

    tree = tmp_path / "tree"
    assert sorted(names(json.loads(tool_message["content"]))) == sorted(
        [str(tree / "main.c"), str(tree / "src" / "util.py"), str(tree / "src" / "deep" / "Makefile")])
