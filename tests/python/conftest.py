"""Fixtures for the Python tests: the fake services, fresh interpreters in isolated homes, and
ctypes access to the module's exported C functions."""
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS / "support"))

from fake_service import FakeService  # noqa: E402

ISOLATED_HOME = TESTS / "support" / "isolated_home"
KEY_VARIABLES = ("KIVO_KEY", "OPENAI_API_KEY", "KIVO_MODEL", "KIVO_BASE_URL", "KIVO_USE_TOOLS", "KIVO_MAX_RETRIES",
                 "KIVO_TIMEOUT", "KIVO_DEBUG",
                 "KIVO_USE_STRICT", "KIVO_SYSTEM_MESSAGE", "KIVO_SEARCH_URL", "KIVO_SEARCH_ENGINE_URL")


@pytest.fixture
def service(tmp_path):
    """The fake chat service; a test fails when the module sent it a request that a real service
    refuses."""
    fake = FakeService(str(tmp_path))
    yield fake
    try:
        refused = fake.refused()
    finally:
        fake.stop()
    assert not refused, f"requests that a real service refuses: {refused}"


# Prepended to every scenario: the module, its C interface through ctypes, and a way to hand
# results back to the test as JSON on the last line of standard output.
PRELUDE = textwrap.dedent("""
    import ctypes, json, os, sys
    import kivopylib
    lib = ctypes.CDLL(kivopylib.__file__)
    def c_text(function, *args):
        function.restype = ctypes.c_void_p
        pointer = function(*args)
        if not pointer:
            return None
        value = ctypes.string_at(pointer)
        lib_c.free(ctypes.c_void_p(pointer))
        return value.decode("utf-8", "surrogateescape")
    lib_c = ctypes.CDLL(None)
    def result(value):
        sys.stdout.write("\\n" + json.dumps(value) + "\\n")
""")


class Scenario:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        lines = [line for line in completed.stdout.splitlines() if line.strip()]
        self.result = json.loads(lines[-1]) if lines and completed.returncode == 0 else None


@pytest.fixture
def scenario(tmp_path):
    """Runs code in a fresh interpreter (import-time state included) in an isolated home.
    Returns a Scenario with the result value the code passed to result()."""
    def run(code, env=None, home=None, cwd=None, timeout=120, stdin=subprocess.DEVNULL):
        environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES}
        environment.update(env or {})
        home_dir = home or (tmp_path / "home")
        os.makedirs(home_dir, exist_ok=True)
        completed = subprocess.run(
            [str(ISOLATED_HOME), "--home", str(home_dir), sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
            env=environment, cwd=cwd or tmp_path, capture_output=True, text=True, errors="replace", timeout=timeout,
            stdin=stdin)
        outcome = Scenario(completed)
        if completed.returncode != 0 and outcome.result is None:
            print(completed.stdout, completed.stderr, file=sys.stderr)
        return outcome
    return run


@pytest.fixture(scope="session")
def request_schema():
    """The published request schema, with unknown members refused as the fake service does."""
    from fake_service import request_validator
    return request_validator()
