// The window's theme from the global setting "window_theme": "light",
// "dark", or anything else to follow the system, also when it changes later.
import { signal } from "@preact/signals";
import { call } from "./api";

// The theme in effect, for what the stylesheet cannot reach (the mail
// frame's canvas).
export const currentTheme = signal<"light" | "dark">("light");

let setting = "";
const systemDark = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;

export function resolveTheme(value: string, prefersDark: boolean): "light" | "dark" {
  if (value === "light" || value === "dark") return value;
  return prefersDark ? "dark" : "light";
}

function apply(): void {
  const t = resolveTheme(setting, !!systemDark?.matches);
  document.documentElement.dataset.theme = t;
  currentTheme.value = t;
}

export async function loadTheme(): Promise<void> {
  systemDark?.addEventListener("change", apply);
  try {
    setting = String((await call<string>("services.SettingsService.GetSetting", "global", "window_theme")) ?? "");
  } catch {
    setting = "";
  }
  apply();
}
