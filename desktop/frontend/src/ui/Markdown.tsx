// Model text as Markdown, rendered as elements and text only (see
// logic/markdown.ts).
import { parseMarkdown, type Inline } from "../logic/markdown";

function Runs(props: { inlines: Inline[] }) {
  return (
    <>
      {props.inlines.map((r, i) =>
        r.kind === "bold" ? <strong key={i}>{r.text}</strong> : r.kind === "em" ? <em key={i}>{r.text}</em> : r.kind === "code" ? <code key={i}>{r.text}</code> : r.text,
      )}
    </>
  );
}

export function Markdown(props: { text: string; class?: string }) {
  const blocks = parseMarkdown(props.text);
  return (
    <div class={"markdown" + (props.class ? " " + props.class : "")}>
      {blocks.map((b, i) =>
        b.kind === "p" ? (
          <p key={i}>
            <Runs inlines={b.inlines} />
          </p>
        ) : b.kind === "h" ? (
          <h4 key={i}>
            <Runs inlines={b.inlines} />
          </h4>
        ) : b.kind === "ul" ? (
          <ul key={i}>
            {b.items.map((it, j) => (
              <li key={j}>
                <Runs inlines={it} />
              </li>
            ))}
          </ul>
        ) : (
          <ol key={i}>
            {b.items.map((it, j) => (
              <li key={j}>
                <Runs inlines={it} />
              </li>
            ))}
          </ol>
        ),
      )}
    </div>
  );
}
