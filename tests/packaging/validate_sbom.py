#!/usr/bin/env python3
"""Validates CycloneDX 1.5 JSON documents against the format's published JSON schema, with the
python-jsonschema validator (Debian's python3-jsonschema).

    validate_sbom.py FILE...
    validate_sbom.py --fetch

The schema comes as CycloneDX publishes it in its JavaScript library on the npm registry
(@cyclonedx/cyclonedx-library, which carries the schema files of every version); the package is
fetched once, checked against the registry's published SHA-512 digest pinned below, and kept in
$KELVANE_SCHEMA_CACHE (default ~/.cache/kelvane-schemas). --fetch only fills that cache: the
Windows tests' set-up runs it, since the tests themselves may run with loopback only."""

import base64
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import urllib.request

import jsonschema

PACKAGE = "@cyclonedx/cyclonedx-library"
VERSION = "10.3.0"
TARBALL = "https://registry.npmjs.org/%s/-/cyclonedx-library-%s.tgz" % (PACKAGE, VERSION)
INTEGRITY = ("sha512-RIT28sp1U0PCHaaeF3yNRwk6Jig/XJ8UsYAVOMYaHQ+0VVOvsjcp0PTWQFLUqJFF8XMud+"
             "Kdq6G+wtDAh+QJFA==")
SCHEMAS = ["bom-1.5.SNAPSHOT.schema.json", "spdx.SNAPSHOT.schema.json",
           "jsf-0.82.SNAPSHOT.schema.json"]


def schema_folder():
    cache = os.environ.get("KELVANE_SCHEMA_CACHE",
                           os.path.join(os.path.expanduser("~"), ".cache", "kelvane-schemas"))
    folder = os.path.join(cache, "cyclonedx-library-" + VERSION)
    if all(os.path.exists(os.path.join(folder, name)) for name in SCHEMAS):
        return folder
    with urllib.request.urlopen(TARBALL, timeout=60) as response:
        data = response.read()
    digest = "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()
    if digest != INTEGRITY:
        raise SystemExit("validate_sbom: %s does not have the published digest" % TARBALL)
    partial = folder + ".partial.%d" % os.getpid()
    os.makedirs(partial, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        for name in SCHEMAS:
            member = archive.extractfile("package/res/schema/" + name)
            with open(os.path.join(partial, name), "wb") as file:
                file.write(member.read())
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.replace(partial, folder)
    return folder


def validator():
    folder = schema_folder()
    store = {}
    for name in SCHEMAS:
        with open(os.path.join(folder, name), encoding="utf-8") as file:
            schema = json.load(file)
        # Known by its $id and by the file name the others refer to it with.
        store[schema["$id"]] = schema
        store["http://cyclonedx.org/schema/" + name] = schema
    bom = store["http://cyclonedx.org/schema/bom-1.5.schema.json"]
    resolver = jsonschema.RefResolver.from_schema(bom, store=store)
    return jsonschema.Draft7Validator(bom, resolver=resolver,
                                      format_checker=jsonschema.FormatChecker())


def errors(path, checker=None):
    """Every way the document at path breaks the schema, as readable lines."""
    checker = checker or validator()
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    return ["%s: %s" % ("/".join(str(p) for p in error.absolute_path) or "(document)",
                        error.message)
            for error in sorted(checker.iter_errors(document), key=lambda e: list(e.path))]


def main():
    if sys.argv[1:] == ["--fetch"]:
        print("validate_sbom: CycloneDX 1.5 schema in %s" % schema_folder())
        return 0
    checker = validator()
    failed = 0
    for path in sys.argv[1:]:
        found = errors(path, checker)
        if found:
            failed += 1
            print("%s: INVALID CycloneDX 1.5\n  %s" % (path, "\n  ".join(found)))
        else:
            print("%s: valid CycloneDX 1.5" % path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
