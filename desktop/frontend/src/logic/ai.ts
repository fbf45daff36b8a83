// Pure helpers of the AI settings: the endpoint presets the page offers,
// when the model ranking may be switched on, and the wording of a test.

export interface Preset {
  provider: string;
  label: string;
  baseUrl: string;
  // A model name to start from; the model picker lists the real ones.
  model: string;
  hint?: string;
}

// Local model servers need no key. llama.cpp's own default port is 8080,
// which is also the sync server's default listen port, so it is offered on
// 8081.
export const presets: Preset[] = [
  { provider: "ollama", label: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.1" },
  { provider: "lmstudio", label: "LM Studio", baseUrl: "http://127.0.0.1:1234/v1", model: "" },
  {
    provider: "llamacpp",
    label: "llama.cpp",
    baseUrl: "http://127.0.0.1:8081/v1",
    model: "",
    hint: "Start it with llama-server --port 8081 (its default port, 8080, is the sync server's).",
  },
];

export const otherProvider = "openai-compatible";

export function presetFor(provider: string): Preset | undefined {
  return presets.find((p) => p.provider === provider);
}

export interface RankerScore {
  label: string;
  concordance: number;
  pairs: number;
  done: number;
  bad: number;
}

export interface RankStatus {
  applied: boolean;
  score: { rules: RankerScore; model: RankerScore; verdict: string };
}

// The switch is offered once it is on, or once the model's score rests on
// enough of the user's decisions.
export const trustworthyPairs = 20;
export function rankSwitchOffered(s: RankStatus | null): boolean {
  if (!s) return false;
  return s.applied || (s.score?.model?.pairs ?? 0) >= trustworthyPairs;
}

export function percent(concordance: number): string {
  return concordance < 0 ? "—" : `${Math.round(concordance * 100)}%`;
}

export interface TestResult {
  ok: boolean;
  message: string;
  model: string;
  latencyMs: number;
}

export function testLine(r: TestResult): string {
  const took = r.latencyMs > 0 ? ` (${r.latencyMs} ms)` : "";
  if (!r.ok) return r.message + took;
  return r.model ? `${r.message} ${r.model}${took}` : r.message + took;
}
