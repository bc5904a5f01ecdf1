"""The README's C example, compiled against the public header and linked with the installed
module's shared object (no Python library), runs a turn against the fake service."""
import json
import os
import pathlib
import re
import subprocess

import kivopylib

from conftest import ISOLATED_HOME, KEY_VARIABLES

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_c_example():
    blocks = re.findall(r"```c\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert len(blocks) == 1
    return blocks[0]


def test_the_readme_c_example_links_without_python_and_runs_a_turn(service, tmp_path):
    source = tmp_path / "hello.c"
    source.write_text(readme_c_example())
    module = pathlib.Path(kivopylib.__file__)
    json_c = subprocess.run(["pkg-config", "--cflags", "json-c"], capture_output=True, text=True, check=True)
    # A sanitizer build of the module wants the program built with the same runtime (a preloaded
    # runtime in an uninstrumented program deadlocks in the C library's locale lock).
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    sanitizer = ["-fsanitize=address,undefined"] if sanitized else []
    compiler_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    compiled = subprocess.run(
        ["gcc", *sanitizer, "-Wall", "-Wextra", "-Wpedantic", "-Werror", str(source), "-I", str(ROOT / "include"),
         *json_c.stdout.split(), str(module), f"-Wl,-rpath,{module.parent}", "-o", str(tmp_path / "hello")],
        capture_output=True, text=True, env=compiler_env)
    assert compiled.returncode == 0, compiled.stderr
    needed = subprocess.run(["readelf", "-d", str(tmp_path / "hello")], capture_output=True, text=True).stdout
    assert "libpython" not in needed

    service.queue_message("Hello from C.")
    environment = {k: v for k, v in compiler_env.items() if k not in KEY_VARIABLES}
    environment.update({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k", "LD_BIND_NOW": "1"})
    home = tmp_path / "home"
    home.mkdir()
    ran = subprocess.run([str(ISOLATED_HOME), "--home", str(home), str(tmp_path / "hello")],
                         capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "Hello from C.\n"
    [request] = service.requests()
    assert request["path"] == "/v1/chat/completions"
    assert ["Authorization", "Bearer k"] in request["headers"]
    assert [(m["role"], m["content"]) for m in json.loads(request["body"])["messages"]] == [
        ("user", "Say hello.")]
