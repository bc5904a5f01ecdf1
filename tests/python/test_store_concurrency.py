"""Two processes writing the store at the same moment: every write of both lands."""
import textwrap

WRITES = 500

# Each writer waits for the go byte, so both meet a store that does not exist yet at once.
WRITER = textwrap.dedent("""
    import ctypes, json, sys
    import kivopylib
    lib = ctypes.CDLL(kivopylib.__file__)
    libc = ctypes.CDLL(None)
    lib.tool_function_db_set.restype = ctypes.c_void_p
    prefix, count = sys.argv[1], int(sys.argv[2])
    sys.stdin.read(1)
    answers = {}
    for i in range(count):
        key = f"{prefix}-{i}".encode()
        pointer = lib.tool_function_db_set(key, key + b"=value")
        answer = ctypes.string_at(pointer).decode()
        libc.free(ctypes.c_void_p(pointer))
        if answer != "Success":
            answers[i] = answer
    print(json.dumps(answers))
""")


def test_two_writers_lose_no_write(scenario):
    outcome = scenario(f"""
        import subprocess
        names = ("first", "second")
        children = [subprocess.Popen([sys.executable, "-c", {WRITER!r}, name, "{WRITES}"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for name in names]
        for child in children:
            child.stdin.write("g")
            child.stdin.flush()
        writers = {{}}
        for name, child in zip(names, children):
            out, err = child.communicate(timeout=300)
            writers[name] = [child.returncode, json.loads(out) if out.strip() else None, err[-2000:]]
        stored = json.loads(c_text(lib.tool_function_db_query, b"SELECT key, value FROM kv_store"))
        result({{"writers": writers, "stored": stored}})
    """, timeout=600)
    assert outcome.result is not None, outcome.stderr
    for name, (code, failed, err) in outcome.result["writers"].items():
        assert (code, failed) == (0, {}), f"{name}: {err}"
    stored = {row["key"]: row["value"] for row in outcome.result["stored"]}
    assert stored == {f"{p}-{i}": f"{p}-{i}=value" for p in ("first", "second") for i in range(WRITES)}
