import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { asStatus, bannerFor, checkSummary, flatpakHandRunNote, handRunNote, installedCheckDue, installKindLabel, progressText, type UpdateStatus } from "../src/logic/update";

const base = asStatus({ enabled: true, currentVersion: "v1.0.0", channel: "prod", installKind: "package", state: "idle" });
const st = (over: Partial<UpdateStatus>): UpdateStatus => ({ ...base, ...over });

describe("bannerFor", () => {
  const cases: { what: string; s: UpdateStatus; text: string | null; actions?: string[]; note?: string; command?: string }[] = [
    { what: "nothing to do", s: st({}), text: null },
    { what: "a build without updates shows nothing", s: st({ enabled: false, state: "error", lastError: "x" }), text: null },
    { what: "checking", s: st({ state: "checking" }), text: "Checking for updates…", actions: [] },
    {
      what: "a package on offer",
      s: st({ state: "available", availableVersion: "v1.1.0", canDownload: true }),
      text: "Kestiva v1.1.0 is available.",
      actions: ["download"],
    },
    {
      what: "an offer that cannot be downloaded shows the hint",
      s: st({ state: "available", availableVersion: "v1.1.0", manualHint: "Kestiva v1.1.0 is out, but…" }),
      text: "Kestiva v1.1.0 is available.",
      actions: [],
      note: "Kestiva v1.1.0 is out, but…",
    },
    {
      what: "a cancelled download says so and offers it again",
      s: st({ state: "available", availableVersion: "v1.1.0", canDownload: true, notice: "Download cancelled." }),
      text: "Kestiva v1.1.0 is available.",
      actions: ["download"],
      note: "Download cancelled.",
    },
    {
      what: "a package download can be cancelled",
      s: st({ state: "downloading", availableVersion: "v1.1.0", received: 10, total: 100 }),
      text: "Downloading Kestiva v1.1.0…",
      actions: ["cancel"],
    },
    {
      what: "the AppImage's own download cannot",
      s: st({ state: "downloading", installKind: "appimage", canSelfUpdate: true, availableVersion: "v1.1.0" }),
      text: "Downloading Kestiva v1.1.0…",
      actions: [],
    },
    {
      what: "a staged AppImage restarts into the update",
      s: st({ state: "ready", installKind: "appimage", canSelfUpdate: true, availableVersion: "v1.1.0" }),
      text: "Kestiva v1.1.0 is ready.",
      actions: ["apply"],
    },
    {
      what: "a downloaded package installs",
      s: st({ state: "ready", availableVersion: "v1.1.0", installMethod: "pkexec", downloadedPath: "/d/k.deb", installCommand: "sudo apt-get install /d/k.deb" }),
      text: "Kestiva v1.1.0 is downloaded.",
      actions: ["install", "show-file"],
      command: "sudo apt-get install /d/k.deb",
    },
    {
      // A restart now would start this same version.
      what: "a failed install offers the install again and the command, no restart",
      s: st({ state: "ready", availableVersion: "v1.1.0", installMethod: "terminal", installFailed: true, notice: "The install did not start.", downloadedPath: "/d/k.deb", installCommand: "c" }),
      text: "Kestiva v1.1.0 did not install.",
      actions: ["install", "show-file"],
      note: "The install did not start.",
      command: "c",
    },
    {
      what: "a download installed by hand shows the command and the file, no restart",
      s: st({ state: "ready", availableVersion: "v1.1.0", installMethod: "manual", downloadedPath: "/d/k.deb", installCommand: "sudo dpkg -i /d/k.deb" }),
      text: "Kestiva v1.1.0 is downloaded.",
      actions: ["show-file"],
      note: handRunNote,
      command: "sudo dpkg -i /d/k.deb",
    },
    {
      // Its restart starts the newest installed version through the portal.
      what: "a Flatpak bundle installed by hand restarts into it",
      s: st({ state: "ready", installKind: "flatpak", availableVersion: "v1.1.0", installMethod: "flatpak", downloadedPath: "/c/k.flatpak", installCommand: "flatpak install --user -y --bundle /c/k.flatpak" }),
      text: "Kestiva v1.1.0 is downloaded.",
      actions: ["restart", "show-file"],
      note: flatpakHandRunNote,
      command: "flatpak install --user -y --bundle /c/k.flatpak",
    },
    {
      what: "once the hand-run install is in place, the restart",
      s: st({ state: "idle", installMethod: "manual", restartVersion: "v1.1.0" }),
      text: "Kestiva v1.1.0 is installed. Restart to finish the update.",
      actions: ["restart"],
    },
    {
      what: "installing in a terminal shows its notice and command",
      s: st({ state: "installing", availableVersion: "v1.1.0", installMethod: "terminal", notice: "Finish the install in the terminal window.", installCommand: "sudo …" }),
      text: "Installing Kestiva v1.1.0…",
      actions: [],
      note: "Finish the install in the terminal window.",
      command: "sudo …",
    },
    {
      what: "a newer installed version asks for a restart",
      s: st({ state: "idle", restartVersion: "v1.2.0" }),
      text: "Kestiva v1.2.0 is installed. Restart to finish the update.",
      actions: ["restart"],
    },
    {
      what: "an error shows its text and a retry",
      s: st({ state: "error", lastError: "/updates/prod/manifest.json: HTTP 503" }),
      text: "The update did not work: /updates/prod/manifest.json: HTTP 503",
      actions: ["check"],
      note: "",
    },
    {
      what: "a refusal says what was refused, without a retry that cannot help",
      s: st({ state: "error", lastError: "manifest signature does not verify", notice: "Kestiva refused the update server's list of releases." }),
      text: "Kestiva refused the update server's list of releases.",
      actions: [],
      note: "",
    },
    {
      what: "a refused download is not offered again",
      s: st({ state: "available", availableVersion: "v1.1.0", canDownload: false, notice: "Kestiva refused the download." }),
      text: "Kestiva v1.1.0 is available.",
      actions: [],
      note: "Kestiva refused the download.",
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const got = bannerFor(c.s);
      if (c.text === null) return assert.equal(got, null);
      assert.ok(got);
      assert.equal(got.text, c.text);
      if (c.actions) assert.deepEqual(got.actions, c.actions);
      if (c.note !== undefined) assert.equal(got.note, c.note);
      assert.equal(got.command, c.command ?? "");
    });
  }
});

describe("asStatus", () => {
  it("fills what a hostile or old back end left out and drops wrong types", () => {
    const s = asStatus({ enabled: "yes", received: "12", total: Infinity, state: 3, autoCheck: null });
    assert.equal(s.enabled, false);
    assert.equal(s.received, 0);
    assert.equal(s.total, 0);
    assert.equal(s.state, "idle");
    assert.equal(s.autoCheck, true);
    assert.deepEqual(asStatus(null), asStatus({}));
  });
});

describe("progressText and summaries", () => {
  it("words the download's progress", () => {
    assert.equal(progressText(0, 0), "0 KB");
    assert.equal(progressText(5 * 1048576, 200 * 1048576), "5.0 MB of 200 MB (2%)");
    assert.equal(progressText(300, 100), "0 KB of 0 KB (100%)");
  });
  it("says whether the copy is up to date only after a check", () => {
    assert.equal(checkSummary(st({})), "");
    assert.equal(checkSummary(st({ lastCheckedAt: "2026-12-19T09:00:00+01:00" })), "Kestiva is up to date.");
    assert.equal(checkSummary(st({ enabled: false })), "This build does not receive updates.");
    assert.equal(checkSummary(st({ state: "error", lastError: "bad" })), "The last check failed: bad");
    assert.equal(checkSummary(st({ state: "error", lastError: "bad", notice: "Refused." })), "Refused.");
  });
  it("follows the banner while an update is under way", () => {
    const at = { lastCheckedAt: "2026-12-19T09:00:00+01:00", availableVersion: "v1.1.0" };
    assert.equal(checkSummary(st({ ...at, state: "available", canDownload: true })), "Kestiva v1.1.0 is available.");
    assert.equal(checkSummary(st({ ...at, state: "downloading" })), "Downloading Kestiva v1.1.0…");
    assert.equal(checkSummary(st({ ...at, state: "ready", installMethod: "manual" })), "Kestiva v1.1.0 is downloaded.");
    assert.equal(
      checkSummary(st({ ...at, state: "idle", availableVersion: "", restartVersion: "v1.1.0" })),
      "Kestiva v1.1.0 is installed. Restart to finish the update.",
    );
  });
  it("asks for the installed version at most once a minute", () => {
    assert.equal(installedCheckDue(null, 1000), true);
    assert.equal(installedCheckDue(1000, 60_999), false);
    assert.equal(installedCheckDue(1000, 61_000), true);
    // A clock set back does not block the check for ever.
    assert.equal(installedCheckDue(61_000, 1000), true);
  });
});

describe("installKindLabel", () => {
  it("says how this copy really runs", () => {
    const cases: [string, string, string][] = [
      ["flatpak", "", "Flatpak"],
      ["appimage", "", "AppImage"],
      ["package", "dpkg", "Debian package"],
      ["package", "rpm", "RPM package"],
      ["package", "pacman", "Arch Linux package"],
      ["package", "build-tree", "Not installed (run from its build folder)"],
      ["package", "archive", "Unpacked archive or source build"],
      ["package", "", "Package"],
      ["", "", "Unknown"],
    ];
    for (const [kind, from, want] of cases) assert.equal(installKindLabel(kind, from), want, `${kind}/${from}`);
  });
});
