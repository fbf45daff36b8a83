// What the update banner says and offers for the updater's status, and the
// wording of Settings › Updates.

export interface UpdateStatus {
  enabled: boolean;
  autoCheck: boolean;
  currentVersion: string;
  channel: string;
  installKind: string;
  installedFrom: string;
  canSelfUpdate: boolean;
  state: "idle" | "checking" | "available" | "downloading" | "ready" | "installing" | "error" | string;
  availableVersion: string;
  manualHint: string;
  lastCheckedAt: string;
  lastError: string;
  canDownload: boolean;
  received: number;
  total: number;
  downloadedPath: string;
  installMethod: string;
  installCommand: string;
  installFailed: boolean;
  notice: string;
  restartVersion: string;
}

// A status as the back end sent it, with every field present.
export function asStatus(v: unknown): UpdateStatus {
  const o = (v !== null && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  const flag = (k: string) => o[k] === true;
  const num = (k: string) => (typeof o[k] === "number" && Number.isFinite(o[k]) ? (o[k] as number) : 0);
  return {
    enabled: flag("enabled"),
    autoCheck: o.autoCheck !== false,
    currentVersion: text("currentVersion"),
    channel: text("channel"),
    installKind: text("installKind"),
    installedFrom: text("installedFrom"),
    canSelfUpdate: flag("canSelfUpdate"),
    state: text("state") || "idle",
    availableVersion: text("availableVersion"),
    manualHint: text("manualHint"),
    lastCheckedAt: text("lastCheckedAt"),
    lastError: text("lastError"),
    canDownload: flag("canDownload"),
    received: num("received"),
    total: num("total"),
    downloadedPath: text("downloadedPath"),
    installMethod: text("installMethod"),
    installCommand: text("installCommand"),
    installFailed: flag("installFailed"),
    notice: text("notice"),
    restartVersion: text("restartVersion"),
  };
}

export type BannerAction = "download" | "cancel" | "apply" | "install" | "restart" | "show-file" | "check";

export interface Banner {
  tone: "info" | "error";
  text: string;
  // A second sentence: a notice about the download or install, or a hint.
  note: string;
  actions: BannerAction[];
  // While a download runs.
  progress: { received: number; total: number } | null;
  // A command the user can copy and run by hand.
  command: string;
}

const methodsThatInstall = new Set(["pkexec", "terminal"]);

// What to do with a command the user runs by hand.
export const handRunNote = "Run this command in a terminal. Kestiva offers Restart once the new version is installed.";
export const flatpakHandRunNote = "Run this command in a terminal, then click Restart.";

// What the banner shows for a status; null: no banner.
export function bannerFor(s: UpdateStatus): Banner | null {
  const b = (tone: Banner["tone"], text: string, actions: BannerAction[] = [], note = s.notice): Banner => ({
    tone,
    text,
    note,
    actions,
    progress: null,
    command: "",
  });
  if (!s.enabled) return null;
  const v = s.availableVersion;
  const named = v ? `Kestiva ${v}` : "The update";
  // A newer version already sits on disk: nothing else matters until the
  // restart, unless an install of it is still running.
  if (s.restartVersion && s.state !== "installing") {
    return b("info", `Kestiva ${s.restartVersion} is installed. Restart to finish the update.`, ["restart"]);
  }
  switch (s.state) {
    case "checking":
      return b("info", "Checking for updates…");
    case "available": {
      if (s.canDownload) return b("info", `${named} is available.`, ["download"]);
      return b("info", `${named} is available.`, [], s.notice || s.manualHint);
    }
    case "downloading": {
      const out = b("info", `Downloading ${named}…`, s.canSelfUpdate ? [] : ["cancel"]);
      out.progress = { received: s.received, total: s.total };
      return out;
    }
    case "ready": {
      if (s.canSelfUpdate) return b("info", `${named} is ready.`, ["apply"]);
      // A package copy is offered Restart only once the new version is
      // installed (above): until then a restart would start this same
      // version. A Flatpak copy cannot see a version installed beside it;
      // its restart asks for the newest one, and the download stays on
      // offer should that still be this one.
      const flatpak = s.installKind === "flatpak";
      const actions: BannerAction[] = [];
      if (methodsThatInstall.has(s.installMethod)) actions.push("install");
      if (flatpak) actions.push("restart");
      if (s.downloadedPath) actions.push("show-file");
      const byHand = !methodsThatInstall.has(s.installMethod) && s.installCommand !== "";
      const note = s.notice || (byHand ? (flatpak ? flatpakHandRunNote : handRunNote) : "");
      const out = b("info", s.installFailed ? `${named} did not install.` : `${named} is downloaded.`, actions, note);
      out.command = s.installCommand;
      return out;
    }
    case "installing": {
      const out = b("info", `Installing ${named}…`);
      if (s.installMethod === "terminal") out.command = s.installCommand;
      return out;
    }
    case "error":
      // A refusal says what was refused; trying again would only be
      // refused again.
      if (s.notice) return b("error", s.notice, [], "");
      return b("error", `The update did not work: ${s.lastError || "unknown error"}`, ["check"], "");
    default:
      return null;
  }
}

export function bannerActionLabel(a: BannerAction): string {
  switch (a) {
    case "download":
      return "Download";
    case "cancel":
      return "Cancel";
    case "apply":
    case "restart":
      return "Restart";
    case "install":
      return "Install and restart";
    case "show-file":
      return "Show file";
    case "check":
      return "Try again";
  }
}

function size(bytes: number): string {
  const mb = bytes / (1024 * 1024);
  if (mb >= 100) return `${Math.round(mb)} MB`;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.max(0, Math.round(bytes / 1024))} KB`;
}

// "12.5 MB of 200 MB (6%)"; the share is left out while the size is unknown.
export function progressText(received: number, total: number): string {
  if (total <= 0) return size(received);
  const pct = Math.min(100, Math.floor((received / total) * 100));
  return `${size(received)} of ${size(total)} (${pct}%)`;
}

// The page asks for the installed version when its window gains focus, at
// most once a minute.
export const installedCheckSpacingMs = 60_000;
export function installedCheckDue(lastAt: number | null, now: number): boolean {
  return lastAt === null || now - lastAt >= installedCheckSpacingMs || now < lastAt;
}

// How this copy runs, in words: a "package" is anything but a Flatpak or
// an AppImage, so the back end's finding says which (a copy run from its
// build folder is no package at all).
export function installKindLabel(kind: string, from = ""): string {
  switch (kind) {
    case "appimage":
      return "AppImage";
    case "flatpak":
      return "Flatpak";
    case "package":
      switch (from) {
        case "dpkg":
          return "Debian package";
        case "rpm":
          return "RPM package";
        case "pacman":
          return "Arch Linux package";
        case "build-tree":
          return "Not installed (run from its build folder)";
        case "archive":
          return "Unpacked archive or source build";
        default:
          return "Package";
      }
    default:
      return kind || "Unknown";
  }
}

// A check's outcome in one sentence for Settings › Updates: what the
// banner says while it shows an update.
export function checkSummary(s: UpdateStatus): string {
  if (!s.enabled) return "This build does not receive updates.";
  if (s.state === "error") {
    if (s.notice) return s.notice;
    return s.lastError ? `The last check failed: ${s.lastError}` : "The last check failed.";
  }
  const banner = bannerFor(s);
  if (banner) return banner.text;
  return s.lastCheckedAt ? "Kestiva is up to date." : "";
}

// "lastCheckedAt" as the settings show it; the text as sent when it does not
// read as a time.
export function lastCheckedLabel(at: string, locale?: string): string {
  if (!at) return "Never";
  const t = Date.parse(at);
  if (Number.isNaN(t)) return at;
  return new Date(t).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}
