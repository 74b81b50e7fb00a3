#!/usr/bin/python3
"""Validates what Updater --json printed: one or more JSON documents, each
against the schema its "command" names (SCHEMA_DIR/<command>.schema.json).
Reads the output on standard input; prints one line per problem and exits 1
when there is any, 2 when the validator itself is missing."""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/install-deps.sh installs it)")
    sys.exit(2)


def documents(text):
    decoder = json.JSONDecoder()
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return
        document, at = decoder.raw_decode(text, at)
        yield document


def main():
    schemas = pathlib.Path(sys.argv[1])
    problems = []
    count = 0
    try:
        for document in documents(sys.stdin.read()):
            count += 1
            command = document.get("command") if isinstance(document, dict) else None
            path = schemas / f"{command}.schema.json"
            if not isinstance(command, str) or not path.is_file():
                problems.append(f"document {count}: no schema for command {command!r}")
                continue
            schema = json.loads(path.read_text())
            validator_class = jsonschema.validators.validator_for(schema)
            validator_class.check_schema(schema)
            validator = validator_class(schema, format_checker=validator_class.FORMAT_CHECKER)
            for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
                where = "/".join(str(p) for p in error.absolute_path) or "(top)"
                problems.append(f"document {count} ({command}) at {where}: {error.message}")
    except json.JSONDecodeError as error:
        problems.append(f"not JSON after document {count}: {error}")
    if count == 0 and not problems:
        problems.append("no JSON document")
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
