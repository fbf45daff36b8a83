// A plain-text body cut into pieces the reader lays out one at a time. A
// text of megabytes in one element costs the window one frame of several
// seconds; a piece of this size is laid out well within a frame. A piece
// ends after a line break where one lies in its second half, so lines stay
// whole, and never between the two halves of a surrogate pair.
export const pieceChars = 16_000;

export function textPieces(text: string, size: number = pieceChars): string[] {
  if (size < 2 || text.length <= size) return [text];
  const out: string[] = [];
  let at = 0;
  while (text.length - at > size) {
    let end = at + size;
    const nl = text.lastIndexOf("\n", end - 1);
    if (nl >= at + size / 2) {
      end = nl + 1;
    } else {
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end--;
    }
    out.push(text.slice(at, end));
    at = end;
  }
  out.push(text.slice(at));
  return out;
}
