#!/usr/bin/env python3
"""Checks the Debian package and the tarball that cpack made, the way a
distribution would before letting them near a user:

- the control fields (the dependencies name the CA store), and every file
  a desktop needs (three programs with their manual pages, the desktop
  entry, icons of every theme size, metainfo, copyright) and the relay's
  system unit, installed disabled;
- the copyright file is machine-readable (DEP-5): every licence it names
  has its text;
- lintian finds no error, and none of its hardening tags (informational
  ones, so asked for): the programs are built with Debian's hardening;
- desktop-file-validate and appstreamcli accept the entry and the metainfo,
  and they name each other, the program and an icon the package carries;
  the entry does not offer the program for mailto: links;
- every shared library the three programs load comes from a package that
  the declared dependencies bring (their closure over this machine's
  installed packages), so a machine with only those dependencies runs them;
- the unpacked programs start and print their version;
- the tarball holds the same programs side by side in one folder.

Usage: check_package.py DEB TARBALL VERSION UPDATER_CONFIGURED(0|1)
"""
import gzip
import hashlib
import os
import re
import subprocess
import sys
import tarfile
import tempfile

APP_ID = "app.kestiva.Kestiva"
PROGRAMS = ["kestiva", "kestiva-sync", "kestiva-relay"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]

problems = []


def problem(text):
    problems.append(text)
    print("FAIL: " + text)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def control(deb):
    out = run(["dpkg-deb", "-f", deb]).stdout
    fields, key = {}, None
    for line in out.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def parse_relations(text):
    """'a (>= 1) | b, c' -> [['a', 'b'], ['c']], names without arch."""
    groups = []
    for part in text.split(","):
        alts = []
        for alt in part.split("|"):
            name = alt.strip().split(" ")[0].split("(")[0].strip()
            name = name.split(":")[0]
            if name:
                alts.append(name)
        if alts:
            groups.append(alts)
    return groups


def installed_packages():
    """name -> (relations of Depends and Pre-Depends), plus the virtual
    names each installed package provides."""
    out = run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Depends}\t${Pre-Depends}\t${Provides}\n"]).stdout
    deps, provides = {}, {}
    for line in out.splitlines():
        name, status, dep, pre, prov = (line.split("\t") + [""] * 5)[:5]
        if not status.startswith("ii"):
            continue
        deps[name] = parse_relations(dep) + parse_relations(pre)
        for group in parse_relations(prov):
            for p in group:
                provides.setdefault(p, []).append(name)
    return deps, provides


def closure(groups, deps, provides):
    seen, todo = set(), [g for g in groups]
    while todo:
        group = todo.pop()
        for name in group:
            real = [name] if name in deps else provides.get(name, [])
            for r in real:
                if r not in seen:
                    seen.add(r)
                    todo.extend(deps[r])
    return seen


def owners_of(paths):
    """path -> the installed package that holds it, looking through the
    /lib and /usr/lib aliases of a merged /usr; one dpkg-query for all."""
    aliases = {}
    for path in paths:
        cands = {path, os.path.realpath(path)}
        for c in list(cands):
            if c.startswith("/usr/lib/"):
                cands.add(c[len("/usr"):])
            elif c.startswith("/lib/"):
                cands.add("/usr" + c)
        for c in cands:
            aliases.setdefault(c, set()).add(path)
    found = {}
    r = run(["dpkg-query", "-S"] + sorted(aliases))
    for line in r.stdout.splitlines():
        pkgs, _, file = line.partition(": ")
        for path in aliases.get(file.strip(), ()):
            found.setdefault(path, pkgs.split(",")[0].split(":")[0].strip())
    return found


def loaded_libraries(binary):
    r = run(["ldd", binary])
    libs = []
    for line in r.stdout.splitlines():
        m = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
        if m:
            libs.append(m.group(1))
        elif "not found" in line:
            problem(f"{os.path.basename(binary)}: {line.strip()}")
    return libs


def desktop_entry(path):
    entry, group = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line:
            k, _, v = line.partition("=")
            entry[k.strip()] = v.strip()
    return entry


RELAY_UNIT = "usr/lib/systemd/system/kestiva-relay.service"


def check_man_pages(root, pkg_version):
    """Each program's page names it, is of the package's version and holds
    its help text's sections with their characters."""
    for p in PROGRAMS:
        path = os.path.join(root, f"usr/share/man/man1/{p}.1.gz")
        if not os.path.isfile(path):
            continue
        with gzip.open(path, "rt", encoding="utf-8") as f:
            page = f.read()
        if not re.search(r'^\.TH "?' + re.escape(p.upper()) + r'"? "?1"?', page, re.M):
            problem(f"the manual page of {p} is not page 1 of {p}")
        if f"{p} \\- " not in page:
            problem(f"the manual page of {p} has no NAME line for {p}")
        th = re.search(r"^\.TH .*$", page, re.M)
        if not th or pkg_version not in th.group(0):
            problem(f"the manual page of {p} is not of version {pkg_version}: {th.group(0) if th else 'no .TH line'}")
        # help2man writes "???" for what its locale cannot hold (the help
        # texts' dashes, quotes and arrows).
        if "???" in page:
            problem(f"the manual page of {p} lost characters of its help text (\"???\")")
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", path], env=dict(os.environ, MANWIDTH="80"))
        if r.returncode != 0 or r.stderr.strip():
            problem(f"man cannot format the page of {p}: {r.stderr}")


def check_relay_unit(deb, root):
    """The unit starts the packaged relay, and nothing enables it."""
    path = os.path.join(root, RELAY_UNIT)
    if os.path.isfile(path):
        unit = open(path, encoding="utf-8").read()
        if not re.search(r"^ExecStart=/usr/bin/kestiva-relay serve$", unit, re.M):
            problem("the relay's unit does not start /usr/bin/kestiva-relay")
        if "WantedBy=multi-user.target" not in unit:
            problem("the relay's unit cannot be enabled for the system's start")
    control = tempfile.mkdtemp(prefix="kestiva-package-control-")
    run(["dpkg-deb", "-e", deb, control])
    for script in ("preinst", "postinst", "prerm", "postrm"):
        if os.path.exists(os.path.join(control, script)):
            problem(f"the package runs a {script}: the relay's unit is to stay disabled until its operator enables it")


def check_copyright(path):
    """A machine-readable copyright file: its format line, and a text for
    every licence a Files paragraph names."""
    if not os.path.isfile(path):
        return
    paragraphs = [p for p in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()) if p.strip()]
    if not paragraphs or not paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"):
        problem("the copyright file is not in the machine-readable format (no Format line)")
        return
    named, texts = set(), set()
    for p in paragraphs[1:]:
        m = re.search(r"^License: *(\S+)(.*)$", p, re.M)
        if not m:
            problem("a copyright paragraph names no licence:\n" + p)
            continue
        has_text = bool(re.search(r"^License:.*\n ", p, re.M))
        if p.startswith("Files:"):
            if not re.search(r"^Copyright: *\S", p, re.M):
                problem("a Files paragraph names no copyright holder:\n" + p.splitlines()[0])
            (texts if has_text else named).add(m.group(1))
        elif has_text:
            texts.add(m.group(1))
    for name in sorted(named - texts):
        problem(f"the copyright file names the licence {name} without its text")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    deb, tarball, version, configured = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
    pkg_version = version[1:] if version.startswith("v") else version

    fields = control(deb)
    for k, want in [("Package", "kestiva"), ("Version", pkg_version), ("Architecture", "amd64"), ("Section", "mail")]:
        if fields.get(k) != want:
            problem(f"control field {k} is {fields.get(k)!r}, want {want!r}")
    if not fields.get("Depends"):
        problem("the package declares no dependencies")
    if not any("ca-certificates" in group for group in parse_relations(fields.get("Depends", ""))):
        problem("the package does not depend on ca-certificates, the CA store every TLS connection needs")

    work = tempfile.mkdtemp(prefix="kestiva-package-check-")
    root = os.path.join(work, "deb")
    r = run(["dpkg-deb", "-x", deb, root])
    if r.returncode != 0:
        problem("dpkg-deb -x: " + r.stderr)
        return
    want_files = [f"usr/bin/{p}" for p in PROGRAMS] + [
        f"usr/share/applications/{APP_ID}.desktop",
        f"usr/share/metainfo/{APP_ID}.metainfo.xml",
        f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        "usr/share/doc/kestiva/copyright",
        "usr/share/doc/kestiva/changelog.gz",
        RELAY_UNIT,
    ] + [f"usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES] + [
        f"usr/share/man/man1/{p}.1.gz" for p in PROGRAMS]
    for f in want_files:
        if not os.path.isfile(os.path.join(root, f)):
            problem(f"the package lacks {f}")
    for p in PROGRAMS:
        path = os.path.join(root, "usr/bin", p)
        if os.path.isfile(path) and not os.access(path, os.X_OK):
            problem(f"usr/bin/{p} is not executable")

    check_man_pages(root, pkg_version)
    check_relay_unit(deb, root)
    check_copyright(os.path.join(root, "usr/share/doc/kestiva/copyright"))

    # lintian: no error (warnings are reported, not fatal), and no hardening
    # tag, which lintian only shows among its informational ones.
    r = run(["lintian", "--display-info", "--fail-on", "error", deb])
    sys.stdout.write(r.stdout)
    if r.returncode != 0 or re.search(r"^E: ", r.stdout, re.M):
        problem("lintian reports errors:\n" + r.stdout + r.stderr)
    hardening = re.findall(r"^[EWI]: \S+ hardening-\S+.*$", r.stdout, re.M)
    if hardening:
        problem("lintian finds programs built without Debian's hardening:\n" + "\n".join(hardening))

    desktop = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    if os.path.isfile(desktop):
        r = run(["desktop-file-validate", desktop])
        if r.returncode != 0 or r.stdout.strip():
            problem("desktop-file-validate: " + r.stdout + r.stderr)
        e = desktop_entry(desktop)
        exe = e.get("Exec", "").split(" ")[0]
        if not os.path.isfile(os.path.join(root, "usr/bin", exe)):
            problem(f"the desktop entry starts {exe!r}, which the package does not carry in /usr/bin")
        if e.get("Icon") != APP_ID:
            problem(f"the desktop entry's icon is {e.get('Icon')!r}, want the application id {APP_ID}")
        # The window's X11 class is the program's name (GTK takes it from
        # argv[0]); on Wayland the application id names the entry.
        if e.get("StartupWMClass") != "kestiva":
            problem(f"StartupWMClass is {e.get('StartupWMClass')!r}, want 'kestiva'")
        if "Email" not in e.get("Categories", "").split(";"):
            problem("the desktop entry is not in the Email category")
        # The README says that Kestiva takes no mailto: links: the program
        # opens no message from its command line.
        if "x-scheme-handler/mailto" in e.get("MimeType", "").split(";"):
            problem("the desktop entry offers Kestiva for mailto: links, which the program does not open")
    if os.path.isfile(metainfo):
        r = run(["appstreamcli", "validate", "--no-net", metainfo])
        if r.returncode != 0:
            problem("appstreamcli validate: " + r.stdout + r.stderr)
        text = open(metainfo, encoding="utf-8").read()
        if f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>" not in text:
            problem("the metainfo does not launch the package's desktop entry")
        if f"<release version=\"{pkg_version}\"" not in text:
            problem(f"the metainfo's release is not {pkg_version}")
    kestiva = os.path.join(root, "usr/bin/kestiva")
    if os.path.isfile(kestiva) and APP_ID.encode() not in open(kestiva, "rb").read():
        problem(f"the program does not register as {APP_ID}, so the entry would not own its window and notifications")

    # Every library the programs load comes from the declared dependencies.
    deps, provides = installed_packages()
    declared = parse_relations(fields.get("Depends", "")) + parse_relations(fields.get("Pre-Depends", ""))
    for group in declared:
        if not any(n in deps or n in provides for n in group):
            problem(f"the dependency {' | '.join(group)} is not installed here, so it cannot be checked")
    reach = closure(declared, deps, provides)
    loads = {}
    for p in PROGRAMS:
        path = os.path.join(root, "usr/bin", p)
        if os.path.isfile(path):
            for lib in loaded_libraries(path):
                if not os.path.basename(lib).startswith("ld-linux"):
                    loads.setdefault(lib, []).append(p)
    owners = owners_of(loads)
    for lib, progs in sorted(loads.items()):
        owner = owners.get(lib)
        if owner is None:
            problem(f"{', '.join(progs)} loads {lib}, which no installed package holds")
        elif owner not in reach:
            problem(f"{', '.join(progs)} loads {lib} from {owner}, which the package's dependencies do not bring")

    # The unpacked programs run and know their version.
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KESTIVA_"):
            del env[k]
    r = run([kestiva, "--version"], env=env)
    lines = r.stdout.splitlines()
    for want in [f"version: {version}", "install-kind: package", f"updater-configured: {'true' if configured else 'false'}"]:
        if want not in lines:
            problem(f"kestiva --version lacks {want!r}:\n{r.stdout}{r.stderr}")
    r = run([os.path.join(root, "usr/bin/kestiva-sync"), "version"], env=env)
    if version not in r.stdout:
        problem(f"kestiva-sync version prints {r.stdout!r}, want {version}")
    r = run([os.path.join(root, "usr/bin/kestiva-relay"), "help"], env=env)
    if r.returncode != 0:
        problem(f"kestiva-relay help exits {r.returncode}: {r.stderr}")

    # The tarball: one folder, the programs at its top, the same builds.
    top = f"kestiva-{pkg_version}-linux-x86_64"
    with tarfile.open(tarball) as tar:
        names = tar.getnames()
        if any(n.split("/")[0] != top for n in names):
            problem(f"the tarball has entries outside {top}/")
        for p in PROGRAMS:
            member = f"{top}/{p}"
            if member not in names:
                problem(f"the tarball lacks {member}")
                continue
            data = tar.extractfile(member).read()
            if hashlib.sha256(data).hexdigest() != sha256(os.path.join(root, "usr/bin", p)):
                problem(f"the tarball's {p} is not the package's")
        for f in [f"{top}/share/applications/{APP_ID}.desktop", f"{top}/share/icons/hicolor/scalable/apps/{APP_ID}.svg"]:
            if f not in names:
                problem(f"the tarball lacks {f}")


if __name__ == "__main__":
    main()
    if problems:
        print(f"check_package: {len(problems)} problems")
    sys.exit(1 if problems else 0)
