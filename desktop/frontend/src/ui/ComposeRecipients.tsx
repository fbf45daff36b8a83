// One recipient field of the composer: the entries as chips, a text box that
// turns typed or pasted text into entries, and suggestions from the group's
// contacts while typing.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../api";
import { type ListPlace, placeList } from "../logic/compose";
import { formatRecipient, parseRecipient, recipientKey, splitRecipients } from "../logic/recipients";

interface Suggestion {
  email: string;
  name: string;
}

let fieldSeq = 0;

export function RecipientField(props: {
  label: string;
  entries: string[];
  groupId: number;
  onChange: (entries: string[]) => void;
  autoFocus?: boolean;
}) {
  const [text, setText] = useState("");
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [active, setActive] = useState(-1);
  const [id] = useState(() => `recipients-${++fieldSeq}`);
  const input = useRef<HTMLInputElement>(null);
  const seq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const list = useRef<HTMLUListElement>(null);
  const [place, setPlace] = useState<ListPlace | null>(null);

  useEffect(() => {
    if (props.autoFocus) input.current?.focus();
  }, []);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  // The list opens where the window has room for it, below the field or
  // above it, and scrolls inside that room; it follows the field while the
  // composer scrolls or the window changes size.
  useLayoutEffect(() => {
    if (!suggestions.length) {
      setPlace(null);
      return;
    }
    const measure = () => {
      const field = input.current;
      if (!field) return;
      const r = field.closest(".combo")?.getBoundingClientRect() ?? field.getBoundingClientRect();
      const next = placeList(r, window.innerWidth, window.innerHeight, list.current?.scrollHeight ?? 0);
      setPlace((old) => (old && JSON.stringify(old) === JSON.stringify(next) ? old : next));
    };
    measure();
    window.addEventListener("scroll", measure, true);
    window.addEventListener("resize", measure);
    return () => {
      window.removeEventListener("scroll", measure, true);
      window.removeEventListener("resize", measure);
    };
  }, [suggestions]);

  const have = new Set(props.entries.map(recipientKey));

  const commit = (raw: string) => {
    const parts = splitRecipients(raw).filter((p) => !have.has(recipientKey(p)));
    if (parts.length) props.onChange([...props.entries, ...parts]);
    setText("");
    close();
  };

  const pick = (s: Suggestion) => {
    if (!have.has(s.email.toLowerCase())) props.onChange([...props.entries, formatRecipient(s)]);
    setText("");
    close();
    input.current?.focus();
  };

  // Forgets any lookup still on its way: its answer must not open the list
  // for a field the user has left.
  const cancelLookup = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    ++seq.current;
  };

  const close = () => {
    cancelLookup();
    setSuggestions([]);
    setActive(-1);
  };

  const lookup = (q: string) => {
    cancelLookup();
    const mine = seq.current;
    if (q.trim().length < 1) {
      setSuggestions([]);
      return;
    }
    timer.current = setTimeout(async () => {
      timer.current = null;
      try {
        const got = await call<unknown>("services.EmailService.SearchContacts", props.groupId, q.trim());
        if (mine !== seq.current || document.activeElement !== input.current) return;
        const list = (Array.isArray(got) ? got : [])
          .filter((s) => s && typeof s.email === "string" && s.email)
          .map((s) => ({ email: s.email as string, name: typeof s.name === "string" ? s.name : "" }))
          .filter((s) => !have.has(s.email.toLowerCase()));
        setSuggestions(list);
        setActive(list.length ? 0 : -1);
      } catch {
        if (mine === seq.current) setSuggestions([]);
      }
    }, 150);
  };

  const onInput = (v: string) => {
    // A separator typed or pasted closes the entries before it.
    if (/[,;\n]/.test(v)) {
      const parts = splitRecipients(v);
      const last = /[,;\n]\s*$/.test(v) ? "" : parts.pop() ?? "";
      if (parts.length) commit(parts.join(","));
      setText(last);
      lookup(last);
      return;
    }
    setText(v);
    lookup(v);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const open = suggestions.length > 0;
    if (e.key === "ArrowDown" && open) {
      setActive((active + 1) % suggestions.length);
      e.preventDefault();
    } else if (e.key === "ArrowUp" && open) {
      setActive((active - 1 + suggestions.length) % suggestions.length);
      e.preventDefault();
    } else if ((e.key === "Enter" || (e.key === "Tab" && text.trim())) && open && active >= 0) {
      pick(suggestions[active]);
      e.preventDefault();
    } else if (e.key === "Enter" && text.trim()) {
      commit(text);
      e.preventDefault();
    } else if (e.key === "Escape" && open) {
      close();
      e.preventDefault();
      e.stopPropagation();
    } else if (e.key === "Tab") {
      // Leaving the field by Tab closes the list at once.
      close();
    } else if (e.key === "Backspace" && !text && props.entries.length) {
      props.onChange(props.entries.slice(0, -1));
    }
  };

  const listId = `${id}-list`;
  return (
    <div class="recipients" role="group" aria-label={props.label}>
      <label class="field-label" for={id}>
        {props.label}
      </label>
      <ul class="chips" aria-label={`${props.label} recipients`}>
        {props.entries.map((e, i) => {
          const r = parseRecipient(e);
          return (
            <li key={e} class={"chip" + (r ? "" : " invalid")} title={r ? r.email : "Not an e-mail address"}>
              <span>{r ? r.name || r.email : e}</span>
              <button
                type="button"
                aria-label={`Remove ${r ? r.name || r.email : e}`}
                onClick={() => props.onChange(props.entries.filter((_, k) => k !== i))}
              >
                ✕
              </button>
            </li>
          );
        })}
      </ul>
      <div class="combo">
        <input
          ref={input}
          id={id}
          type="text"
          role="combobox"
          autocomplete="off"
          // Addresses are no words: the spell checker only underlines them.
          spellcheck={false}
          aria-autocomplete="list"
          aria-expanded={suggestions.length > 0}
          aria-controls={listId}
          aria-activedescendant={active >= 0 && suggestions.length ? `${listId}-${active}` : undefined}
          value={text}
          onInput={(e) => onInput(e.currentTarget.value)}
          onKeyDown={onKeyDown}
          onBlur={() => {
            // A click on a suggestion keeps the focus (its mousedown is
            // cancelled); anything else leaves the field with no list open.
            cancelLookup();
            setSuggestions([]);
            setActive(-1);
            setTimeout(() => {
              if (document.activeElement !== input.current && text.trim()) commit(text);
            }, 150);
          }}
        />
        {suggestions.length > 0 && (
          <ul
            ref={list}
            class={"suggestions" + (place?.above ? " above" : "")}
            style={
              place
                ? {
                    left: `${place.left}px`,
                    width: `${place.width}px`,
                    maxHeight: `${place.maxHeight}px`,
                    ...(place.above ? { bottom: `${place.bottom}px` } : { top: `${place.top}px` }),
                  }
                : { visibility: "hidden" }
            }
            role="listbox"
            id={listId}
            aria-label="Suggestions"
          >
            {suggestions.map((s, i) => (
              <li
                key={s.email}
                id={`${listId}-${i}`}
                role="option"
                aria-selected={i === active}
                class={i === active ? "active" : ""}
                // The whole name and address, where the list cuts them.
                title={formatRecipient(s)}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(s);
                }}
              >
                {s.name && <span class="name">{s.name}</span>}
                <span class="addr">{s.email}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
