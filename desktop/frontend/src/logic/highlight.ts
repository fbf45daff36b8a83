// Search highlights arrive as escaped text with <mark> tags. They are split
// into pieces shown as text, never parsed as HTML, so nothing else in them
// can become markup.

export interface Piece {
  text: string;
  marked: boolean;
}

const entities: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'" };

function unescape(s: string): string {
  return s.replace(/&(?:amp|lt|gt|quot|#39);/g, (m) => entities[m]);
}

export function markedPieces(html: string): Piece[] {
  const out: Piece[] = [];
  let marked = false;
  for (const part of html.split(/(<\/?mark>)/)) {
    if (part === "<mark>") marked = true;
    else if (part === "</mark>") marked = false;
    else if (part) out.push({ text: unescape(part), marked });
  }
  return out;
}
