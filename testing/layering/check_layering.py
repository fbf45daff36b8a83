#!/usr/bin/env python3
"""Fails when a source file includes a package that its CMake target does
not list, or that sits in a layer above its own.

CMake writes one line per package target (see cmake/KestivaPackage.cmake):
name, source folder, libraries, test libraries. A header belongs to the
package whose folder is the longest prefix of its path; a folder without a
package (test fixtures, header-only helpers) belongs to the nearest
enclosing one. A library file may include its own package and what its
libraries reach; a test file also what its test libraries reach.

Layers, bottom up: base; the text and network packages; the protocol
clients and the store; the providers; the wire forms; the services; the
programs. A file includes only its own layer's package group or a lower
layer, and never across the pairs listed in FORBIDDEN. A folder's
internal.h is for that folder's own files and tests.

Where a folder tree's packages stand in a fixed order (ABOVE), a library
file of a lower one also never names a type that a header of a higher one
defines: a forward declaration or a member of that type would tie the
lower package to the higher one without an include.
"""
import os
import re
import sys

LAYERS = [
    (0, ["core/base"]),
    # What the Graph clients of one mailbox share; base alone below it.
    (0.5, ["core/graphlimit"]),
    (1, ["core/net", "core/netguard", "core/mailheader", "core/mailtext", "core/html",
         "core/drivelinks", "core/imageprivacy", "core/encryption", "core/events",
         "core/version", "core/platform", "core/keys", "core/tz", "core/ical", "core/receipts", "testing"]),
    (2, ["core/imap", "core/smtp", "core/oauth", "core/mcp", "core/db", "core/e2e", "core/join", "core/metasync",
         "core/relaytunnel"]),
    # The fake relay forwards joins as the relay does, with the join
    # protocol's blind tags.
    (3, ["core/mailprovider", "core/calendarapi", "testing/relay"]),
    (4, ["core/wire"]),
    # The AI engine: above the store and the network, below the services.
    (4.5, ["core/agent"]),
    (5, ["core/services", "core/usageping"]),
    # The fake hub stands in for the hub program: its route files run the
    # services and the store as the hub would.
    (6, ["desktop", "server", "testing/fake_hub", "testing/fake_push", "testing/hub_wire", "tools"]),
    (7, ["bench"]),
]
# Packages of one layer that may see each other: the join protocol signs
# and checks with the sealed channel's hub identity; the MCP client takes
# its PKCE and form encoding from the OAuth package; the fake push service
# opens what the hub's push sender seals, with the hub's own crypto; the
# hub's reading of requests is the hub's own code.
BESIDE = [("core/join", "core/e2e"), ("core/mcp", "core/oauth"), ("testing/fake_push", "server"),
          ("testing/hub_wire", "server")]
# Packages of one layer that must not see each other.
FORBIDDEN = [
    ("core/db", "core/imap"), ("core/db", "core/smtp"), ("core/db", "core/oauth"),
    ("core/imap", "core/db"), ("core/smtp", "core/db"), ("core/oauth", "core/db"),
    ("core/imap", "core/smtp"), ("core/smtp", "core/imap"),
    ("core/db", "core/mcp"), ("core/mcp", "core/db"),
]
# Packages of one folder tree that stand in a fixed order, each a library
# of its own: the hub's mail engine reaches what stands above it only
# through the interfaces of engine.h (RecordReplay, PhoneCompanion,
# EngineCalendar); the engine's calendar knows none of the others; the
# replay of synced records knows neither the phone companion nor the
# devices' surface; the wiring of the hub program's
# engine stands above them all. A library file of the package on the left
# never includes one on the right, nor names a type one of its headers
# defines; tests reach up through their declared test libraries.
CLOUDSYNC = "server/internal/cloudsync"
ABOVE = {
    CLOUDSYNC: [CLOUDSYNC + "/calendar", CLOUDSYNC + "/replay", CLOUDSYNC + "/lumbet", CLOUDSYNC + "/device",
                CLOUDSYNC + "/wiring"],
    CLOUDSYNC + "/calendar": [CLOUDSYNC + "/replay", CLOUDSYNC + "/lumbet", CLOUDSYNC + "/device",
                              CLOUDSYNC + "/wiring"],
    CLOUDSYNC + "/replay": [CLOUDSYNC + "/lumbet", CLOUDSYNC + "/device", CLOUDSYNC + "/wiring"],
    CLOUDSYNC + "/lumbet": [CLOUDSYNC + "/device", CLOUDSYNC + "/wiring"],
    CLOUDSYNC + "/device": [CLOUDSYNC + "/replay", CLOUDSYNC + "/lumbet", CLOUDSYNC + "/wiring"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:core|desktop|server|testing|bench)/[^"]+)"', re.M)
# A type defined at namespace scope (the house style indents no namespace):
# a class, struct, union or enum with a body or a base, or an alias.
TYPE_DEF = re.compile(r'^(?:(?:class|struct|union|enum(?:\s+class)?)\s+([A-Za-z_]\w*)\b[^;\n]*?(?:\{|:(?!:))'
                      r'|using\s+([A-Za-z_]\w*)\s*=)', re.M)
# Comments, string and character literals: what they say is no use.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def prefix_of(path, prefixes):
    best = None
    for p in prefixes:
        if path == p or path.startswith(p + "/"):
            if best is None or len(p) > len(best):
                best = p
    return best


def layer_of(path):
    # The longest root wins across layers ("testing/fake_hub" over "testing").
    best = (None, None)
    for level, roots in LAYERS:
        root = prefix_of(path, roots)
        if root and (best[1] is None or len(root) > len(best[1])):
            best = (level, root)
    return best


def main():
    table, root = sys.argv[1], sys.argv[2]
    pkgs = {}  # name -> (folder, deps, test_deps)
    for line in open(table, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, folder, deps, test_deps = line.split("\t")
        folder = os.path.relpath(folder, root)
        pkgs[name] = (folder, [d for d in deps.split(",") if d], [d for d in test_deps.split(",") if d])
    by_folder = {v[0]: k for k, v in pkgs.items()}

    def reach(names):
        seen, todo = set(), list(names)
        while todo:
            n = todo.pop()
            if n in seen or n not in pkgs:
                continue
            seen.add(n)
            todo.extend(pkgs[n][1])
        return seen

    def owner(path):
        folder = prefix_of(os.path.dirname(path), by_folder.keys())
        return by_folder.get(folder) if folder else None

    problems = []
    sources = []  # (path, text, owner, is_test) of every file read
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "build")) and d != "node_modules"]
        for fn in filenames:
            if not fn.endswith((".cc", ".h")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, fn))
            text = open(os.path.join(dirpath, fn), encoding="utf-8", errors="replace").read()
            mine = owner(rel)
            is_test = "_test" in fn or "_uitest" in fn or "_fuzz" in fn
            sources.append((rel, text, mine, is_test))
            allowed = None
            # Window tests are targets of their own, declared beside the
            # package with the libraries they need.
            if mine is not None and "_uitest" not in fn:
                _, deps, test_deps = pkgs[mine]
                allowed = reach([mine] + deps + (test_deps if is_test else []))
            my_level, my_root = layer_of(rel)
            for inc in INCLUDE.findall(text):
                if os.path.basename(inc) == "internal.h" and os.path.dirname(inc) != os.path.dirname(rel):
                    problems.append(f"{rel}: includes {inc}, which is private to its folder")
                target = owner(inc)
                if allowed is not None and target is not None and target not in allowed:
                    problems.append(f"{rel}: includes {inc} of {target}, which {mine} does not list")
                if is_test:
                    continue  # tests may reach up through their declared test libraries
                if (mine is not None and target is not None
                        and pkgs[target][0] in ABOVE.get(pkgs[mine][0], [])):
                    problems.append(f"{rel}: includes {inc} of {target}, which stands above {mine}")
                level, inc_root = layer_of(inc)
                if my_level is None or level is None:
                    continue
                if (my_root, inc_root) in FORBIDDEN:
                    problems.append(f"{rel}: {my_root} must not include {inc}")
                elif level > my_level or (level == my_level and inc_root != my_root and my_level != 1
                                         and (my_root, inc_root) not in BESIDE):
                    problems.append(f"{rel}: includes {inc}, a layer above or beside {my_root}")
    # The types each ordered package's headers define, and the library
    # files of the packages below it that name one.
    ordered = {f for below in ABOVE.values() for f in below}
    defined = {}  # package -> type names
    for rel, text, mine, is_test in sources:
        if mine is None or is_test or not rel.endswith(".h") or pkgs[mine][0] not in ordered:
            continue
        for m in TYPE_DEF.finditer(NOT_CODE.sub(" ", text)):
            defined.setdefault(mine, set()).add(m.group(1) or m.group(2))
    for rel, text, mine, is_test in sources:
        if mine is None or is_test or pkgs[mine][0] not in ABOVE:
            continue
        code = None
        for higher, names in sorted(defined.items()):
            if pkgs[higher][0] not in ABOVE[pkgs[mine][0]]:
                continue
            code = code if code is not None else NOT_CODE.sub(" ", text)
            for name in sorted(names):
                if re.search(r"\b" + name + r"\b", code):
                    problems.append(f"{rel}: names {name} of {higher}, which stands above {mine}")
    for p in sorted(set(problems)):
        print(p)
    print(f"layering: {len(set(problems))} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
