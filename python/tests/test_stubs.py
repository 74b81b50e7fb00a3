"""The type stubs written at build time describe the built module."""

import ast
import os

import corelatch


def test_the_stubs_parse_and_name_every_class_and_member():
    path = os.path.join(os.path.dirname(corelatch.__file__), "_corelatch.pyi")
    tree = ast.parse(open(path, encoding="utf-8").read())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for attr, name in corelatch.ENTITY_CLASSES:
        stub = {f.name: f for f in classes[name].body if isinstance(f, ast.FunctionDef)}
        members = {m for m in dir(getattr(corelatch, name)) if not m.startswith("_")}
        own = members - set(dir(corelatch.Entity))
        assert own <= set(stub), name
    serial = next(f for f in classes["SystemClass"].body if getattr(f, "name", "") == "get_serial_number")
    assert ast.unparse(serial.returns) == "int"
    set_name = next(f for f in classes["PortClass"].body if getattr(f, "name", "") == "set_name")
    assert [ast.unparse(a.annotation) for a in set_name.args.args[1:]] == ["bytes"]
    assert "Timeout" in classes and "LinkSpec" in classes
