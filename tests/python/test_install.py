"""The installed module: found from any directory, with its type stub beside it, and a stub
that describes the methods the module really has."""
import ast
import inspect
import pathlib

import kivopylib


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
    assert set(functions) == methods == {"chat", "reset"}
    classes = {node.name: [base.id for base in node.bases] for node in tree.body if isinstance(node, ast.ClassDef)}
    errors = {name: [value.__base__.__name__] for name, value in vars(kivopylib).items() if isinstance(value, type)}
    assert classes == errors
    for name, node in functions.items():
        signature = inspect.signature(getattr(kivopylib, name))
        assert parameters(node.args) == [(p.name, p.kind) for p in signature.parameters.values()], name
        assert all(a.annotation is not None for a in node.args.posonlyargs + node.args.args), name
        assert ast.unparse(node.returns) == "str", name
        docstring = ast.get_docstring(node)
        assert docstring and docstring.splitlines()[0] == getattr(kivopylib, name).__doc__, name
    assert "KeyboardInterrupt" in ast.get_docstring(functions["chat"])
    assert "RuntimeError" in ast.get_docstring(functions["chat"])
