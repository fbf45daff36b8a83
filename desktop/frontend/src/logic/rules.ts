// The tab-rule editor's model. A rule is a query of the search language in
// rule mode (no "-" negation). Most rules people write are a flat list of
// conditions that all must hold or any may hold; those are edited as rows.
// Anything else (NOT, mixed AND and OR) is kept as text, untouched: the back
// end is the judge of what parses, and its error is shown as it words it.

export type Match = "any" | "all";

// Fields whose value is free text, and the flag terms (is:…, has:…).
export const textFields = ["from", "to", "cc", "bcc", "subject", "body", "domain", "label", "in", "text"] as const;
export const flagTerms = ["is:list", "is:unread", "is:read", "is:important", "has:attachment"] as const;

export type TextField = (typeof textFields)[number];
export type FlagTerm = (typeof flagTerms)[number];

export type Condition = { kind: "text"; field: TextField; value: string } | { kind: "flag"; term: FlagTerm };

export interface RuleModel {
  match: Match;
  conditions: Condition[];
}

export const fieldLabels: Record<TextField | FlagTerm, string> = {
  from: "Sender contains",
  to: "Recipient contains",
  cc: "Cc contains",
  bcc: "Bcc contains",
  subject: "Subject contains",
  body: "Body contains",
  domain: "Sender domain is",
  label: "Has label",
  in: "In folder",
  text: "Anywhere contains",
  "is:list": "Is a mailing list",
  "is:unread": "Is unread",
  "is:read": "Is read",
  "is:important": "Is important",
  "has:attachment": "Has an attachment",
};

// ---- Lexing and parsing, following the query language's grammar ----------

type Tok =
  | { t: "word"; text: string; quoted: boolean }
  | { t: "field"; name: string }
  | { t: "and" }
  | { t: "or" }
  | { t: "not" }
  | { t: "open" }
  | { t: "close" };

function lex(q: string): Tok[] | null {
  const out: Tok[] = [];
  let i = 0;
  const isSpace = (c: string) => c === " " || c === "\t" || c === "\n";
  while (i < q.length) {
    const c = q[i];
    if (isSpace(c)) {
      i++;
    } else if (c === '"') {
      const end = q.indexOf('"', i + 1);
      if (end < 0) return null;
      out.push({ t: "word", text: q.slice(i + 1, end), quoted: true });
      i = end + 1;
    } else if (c === "(" || c === ")") {
      out.push({ t: c === "(" ? "open" : "close" });
      i++;
    } else {
      let j = i;
      while (j < q.length && !isSpace(q[j]) && q[j] !== '"' && q[j] !== "(" && q[j] !== ")") j++;
      const word = q.slice(i, j);
      i = j;
      const colon = word.indexOf(":");
      if (colon >= 1) {
        out.push({ t: "field", name: word.slice(0, colon).toLowerCase() });
        if (colon + 1 < word.length) out.push({ t: "word", text: word.slice(colon + 1), quoted: false });
        continue;
      }
      const upper = word.toUpperCase();
      if (upper === "OR") out.push({ t: "or" });
      else if (upper === "AND") out.push({ t: "and" });
      else if (upper === "NOT") out.push({ t: "not" });
      else out.push({ t: "word", text: word, quoted: false });
    }
  }
  return out;
}

type Node = { op: "or" | "and"; a: Node; b: Node } | { op: "not"; inner: Node } | { op: "leaf"; c: Condition };

function leafFor(field: string, value: string): Condition | null {
  const lower = value.toLowerCase();
  if (field === "is") {
    if (lower === "list" || lower === "bulk") return { kind: "flag", term: "is:list" };
    if (lower === "read" || lower === "unread") return { kind: "flag", term: `is:${lower}` as FlagTerm };
    if (lower === "important" || lower === "flagged" || lower === "starred") return { kind: "flag", term: "is:important" };
    return null;
  }
  if (field === "has") return lower === "attachment" || lower === "attachments" ? { kind: "flag", term: "has:attachment" } : null;
  if (field === "text") return null; // not a field name the language accepts
  if ((textFields as readonly string[]).includes(field)) return { kind: "text", field: field as TextField, value };
  return null; // dates and unknown fields stay in the text form
}

function parse(toks: Tok[]): Node | null {
  let i = 0;
  const orLevel = (): Node | null => {
    let left = andLevel();
    while (left && toks[i]?.t === "or") {
      i++;
      const right = andLevel();
      if (!right) return null;
      left = { op: "or", a: left, b: right };
    }
    return left;
  };
  const andLevel = (): Node | null => {
    let left = notLevel();
    while (left) {
      const next = toks[i];
      if (!next || next.t === "or" || next.t === "close") break;
      if (next.t === "and") i++;
      const right = notLevel();
      if (!right) return null;
      left = { op: "and", a: left, b: right };
    }
    return left;
  };
  const notLevel = (): Node | null => {
    if (toks[i]?.t === "not") {
      i++;
      const inner = notLevel();
      return inner ? { op: "not", inner } : null;
    }
    return term();
  };
  const term = (): Node | null => {
    const tok = toks[i];
    if (!tok) return null;
    if (tok.t === "word") {
      i++;
      return { op: "leaf", c: { kind: "text", field: "text", value: tok.text } };
    }
    if (tok.t === "field") {
      const v = toks[i + 1];
      if (!v || v.t !== "word") return null;
      i += 2;
      const c = leafFor(tok.name, v.text);
      return c ? { op: "leaf", c } : null;
    }
    if (tok.t === "open") {
      i++;
      const inner = orLevel();
      if (!inner || toks[i]?.t !== "close") return null;
      i++;
      return inner;
    }
    return null;
  };
  const tree = orLevel();
  return tree && i === toks.length ? tree : null;
}

function flatten(n: Node, op: "or" | "and", out: Condition[]): boolean {
  if (n.op === "leaf") {
    out.push(n.c);
    return true;
  }
  if (n.op !== op) return false;
  return flatten(n.a, op, out) && flatten(n.b, op, out);
}

// The rows of a rule, or null when the rule needs the text form. An empty
// rule is an empty list of conditions.
export function parseRule(rule: string): RuleModel | null {
  const q = rule.trim();
  if (!q) return { match: "any", conditions: [] };
  const toks = lex(q);
  if (!toks) return null;
  const tree = parse(toks);
  if (!tree) return null;
  if (tree.op === "leaf") return { match: "any", conditions: [tree.c] };
  if (tree.op === "not") return null;
  const conditions: Condition[] = [];
  if (!flatten(tree, tree.op, conditions)) return null;
  return { match: tree.op === "or" ? "any" : "all", conditions };
}

// ---- Writing ---------------------------------------------------------------

// A value goes bare when the lexer would read it back as one word, quoted
// when it holds separators. The language has no escape for a double quote,
// so such a value cannot be written: the caller gets null.
export function writeValue(value: string): string | null {
  if (value.includes('"')) return null;
  if (value === "" || /[\s()]/.test(value)) return `"${value}"`;
  return value;
}

export function writeCondition(c: Condition): string | null {
  if (c.kind === "flag") return c.term;
  const v = c.value.trim();
  if (!v) return null;
  const written = writeValue(v);
  if (written === null) return null;
  if (c.field === "text") {
    // A bare word that reads as an operator or a field would change the rule.
    const upper = v.toUpperCase();
    const risky = upper === "OR" || upper === "AND" || upper === "NOT" || v.indexOf(":") >= 1;
    return risky ? `"${v}"` : written;
  }
  return `${c.field}:${written}`;
}

export interface Written {
  rule: string;
  // Rows that could not be written (empty, or a value with a double quote).
  problems: number[];
}

export function writeRule(m: RuleModel): Written {
  const parts: string[] = [];
  const problems: number[] = [];
  m.conditions.forEach((c, i) => {
    const w = writeCondition(c);
    if (w === null) problems.push(i);
    else parts.push(w);
  });
  return { rule: parts.join(m.match === "any" ? " OR " : " AND "), problems };
}

// ---- Row editing -----------------------------------------------------------

export function blankCondition(): Condition {
  return { kind: "text", field: "from", value: "" };
}

// Changes a row's kind or field; a text value survives a change between
// text fields.
export function withField(c: Condition, choice: TextField | FlagTerm): Condition {
  if ((flagTerms as readonly string[]).includes(choice)) return { kind: "flag", term: choice as FlagTerm };
  return { kind: "text", field: choice as TextField, value: c.kind === "text" ? c.value : "" };
}

export function replaceAt<T>(list: readonly T[], i: number, item: T): T[] {
  return list.map((x, j) => (j === i ? item : x));
}

export function removeAt<T>(list: readonly T[], i: number): T[] {
  return list.filter((_, j) => j !== i);
}
