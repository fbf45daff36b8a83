// Pure helpers of the Connectors settings: reading the local-server form,
// the badges of a connector and the errors that lead to another form.

export interface ConnectorInfo {
  name: string;
  endpoint: string;
  enabled: boolean;
  connected: boolean;
  transport: string;
  local: boolean;
  groupIds: number[];
  needsApproval: boolean;
  command: string;
  args: string[];
  authType: string;
}

export interface CatalogEntry {
  name: string;
  endpoint: string;
  description: string;
  category: string;
}

export interface ConnectorTool {
  name: string;
  description: string;
  allowed: boolean;
  writes: boolean;
}

// One argument per line; blank lines are dropped (the back end drops blank
// arguments too), the rest kept exactly as typed.
export function parseArgs(text: string): string[] {
  return text.split("\n").filter((line) => line.trim() !== "");
}

export interface EnvParse {
  env: Record<string, string>;
  error: string | null;
}

// NAME=value per line; the value may hold "=" and is kept as typed.
export function parseEnv(text: string): EnvParse {
  const env: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === "") continue;
    const eq = line.indexOf("=");
    const name = (eq < 0 ? line : line.slice(0, eq)).trim();
    if (eq < 0 || name === "") return { env: {}, error: `Line ${i + 1}: write NAME=value.` };
    if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) {
      return { env: {}, error: `Line ${i + 1}: "${name}" is not a variable name.` };
    }
    env[name] = line.slice(eq + 1);
  }
  return { env, error: null };
}

export function badges(c: ConnectorInfo): string[] {
  const out: string[] = [];
  if (c.local) out.push("local");
  if (c.needsApproval) out.push("needs approval");
  else if (c.connected) out.push("connected");
  else out.push("not connected");
  if (!c.enabled) out.push("off");
  return out;
}

// The back end's refusal when the server offers no registration: the user
// must enter a client registered with the server.
export function needsClientID(error: string | null): boolean {
  return !!error && error.includes("needs a pre-registered OAuth client id");
}

// The command line as the approval shows it, each argument quoted when it
// holds a blank or a quote.
export function commandLine(command: string, args: string[]): string {
  const quote = (s: string) => (/[\s"'\\]/.test(s) || s === "" ? JSON.stringify(s) : s);
  return [command, ...args].map(quote).join(" ");
}

// The allow list after switching one tool. An empty list stands for the
// default (every tool that does not write), so the first switch writes out
// the tools allowed now; turning off the last allowed tool cannot be
// written as a list and gives null.
export function toggleAllowed(tools: ConnectorTool[], name: string, on: boolean): string[] | null {
  const allowed = new Set(tools.filter((t) => t.allowed).map((t) => t.name));
  if (on) allowed.add(name);
  else allowed.delete(name);
  const out = tools.map((t) => t.name).filter((n) => allowed.has(n));
  return out.length === 0 ? null : out;
}

export const lastToolText =
  "At least one tool stays allowed. To keep the assistant away from this server, disconnect it.";
