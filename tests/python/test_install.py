"""The installed module: found from any directory, with its type stub beside it, a stub that
describes the methods the module really has, and the wheel's kivo command in a fresh virtual
environment."""
import ast
import inspect
import json
import os
import pathlib
import subprocess
import sys

import kivopylib

from conftest import ISOLATED_HOME, KEY_VARIABLES

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_installed_module_imports_from_another_directory(scenario, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    outcome = scenario("""
        result([kivopylib.__file__, os.getcwd()])
    """, cwd=elsewhere)
    assert outcome.result is not None, outcome.stderr
    module_file, cwd = outcome.result
    location = pathlib.Path(module_file)
    assert location.name == "kivopylib.cpython-312-x86_64-linux-gnu.so"
    assert location.parent.name == "site-packages"
    assert pathlib.Path(cwd) == elsewhere.resolve()
    stub = (location.parent / "kivopylib.pyi").read_text()
    assert (location.parent / "kivopylib-stubs" / "__init__.pyi").read_text() == stub


def stub_tree():
    return ast.parse((pathlib.Path(kivopylib.__file__).parent / "kivopylib.pyi").read_text())


def parameters(arguments):
    """Names and kinds of a stub function's parameters, in the form inspect gives them."""
    kinds = [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in arguments.posonlyargs]
    kinds += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    if arguments.vararg:
        kinds.append((arguments.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    kinds += [(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in arguments.kwonlyargs]
    if arguments.kwarg:
        kinds.append((arguments.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    return kinds


def test_the_stub_matches_the_module_methods():
    tree = stub_tree()
    assert ast.get_docstring(tree)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    methods = {name for name, value in vars(kivopylib).items()
               if inspect.isbuiltin(value) and not name.startswith("_")}
    returns = {"chat": "str", "reset": "str", "set_approval": "None", "history": "str", "restore": "None"}
    assert set(functions) == methods == set(returns)
    classes = {node.name: [base.id for base in node.bases] for node in tree.body if isinstance(node, ast.ClassDef)}
    errors = {name: [value.__base__.__name__] for name, value in vars(kivopylib).items() if isinstance(value, type)}
    assert classes == errors
    for name, node in functions.items():
        signature = inspect.signature(getattr(kivopylib, name))
        assert parameters(node.args) == [(p.name, p.kind) for p in signature.parameters.values()], name
        assert all(a.annotation is not None for a in node.args.posonlyargs + node.args.args), name
        assert ast.unparse(node.returns) == returns[name], name
        docstring = ast.get_docstring(node)
        assert docstring and docstring.splitlines()[0] == getattr(kivopylib, name).__doc__, name
    assert "KeyboardInterrupt" in ast.get_docstring(functions["chat"])
    assert "RuntimeError" in ast.get_docstring(functions["chat"])


def test_the_wheel_gives_a_fresh_environment_the_kivo_command(service, tmp_path):
    # Built and run without a sanitizer runtime that the test run may preload.
    environment = {k: v for k, v in os.environ.items() if k not in KEY_VARIABLES and k != "LD_PRELOAD"}
    environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "6")
    wheels = tmp_path / "wheels"
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(wheels),
         "-C", f"build-dir={tmp_path / 'build'}", str(ROOT)],
        capture_output=True, text=True, env=environment, timeout=600)
    assert built.returncode == 0, built.stderr
    [wheel] = wheels.glob("kivopylib-*.whl")
    fresh = tmp_path / "fresh"
    subprocess.run([sys._base_executable, "-m", "venv", str(fresh)], check=True, env=environment, timeout=300)
    installed = subprocess.run([str(fresh / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
                                "--no-deps", str(wheel)], capture_output=True, text=True, env=environment)
    assert installed.returncode == 0, installed.stderr

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    service.queue_message("hello from the wheel")
    environment.update({"KIVO_BASE_URL": service.url, "KIVO_KEY": "k", "KIVO_PYTHON": str(fresh / "bin" / "python")})
    outputs = []
    for command in ([str(fresh / "bin" / "kivo")], [str(fresh / "bin" / "python"), "-m", "kivo_chat", "--continue"]):
        ran = subprocess.run([str(ISOLATED_HOME), "--home", str(home), *command], input="hello\n",
                             capture_output=True, text=True, env=environment, cwd=elsewhere, timeout=60)
        assert ran.returncode == 0, ran.stderr
        outputs.append(ran.stdout)
    assert "hello from the wheel" in outputs[0]
    assert "continuing the conversation of" in outputs[1] and "ok" in outputs[1]
    messages = [json.loads(r["body"])["messages"] for r in service.requests()]
    assert [[m["content"] for m in each] for each in messages] == [
        ["hello"], ["hello", "hello from the wheel", "hello"]]
