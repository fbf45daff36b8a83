// Which rows of a long list to put in the page: only those in the viewport
// plus a margin, so ten thousand rows cost as much as thirty.

export interface RowWindow {
  start: number; // first row to render
  end: number; // one past the last row to render
  offsetTop: number; // pixels above the first rendered row
  totalHeight: number; // pixels of the whole list
}

export function rowWindow(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  count: number,
  overscan = 8,
): RowWindow {
  const rows = Math.max(0, Math.floor(count));
  if (rows === 0 || !(rowHeight > 0)) return { start: 0, end: 0, offsetTop: 0, totalHeight: 0 };
  const totalHeight = rows * rowHeight;
  // Elastic scrolling can report a negative or past-the-end offset.
  const top = Math.min(Math.max(0, scrollTop || 0), Math.max(0, totalHeight - 1));
  const height = Math.max(0, viewportHeight || 0);
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil((top + height) / rowHeight);
  const start = Math.max(0, first - overscan);
  const end = Math.min(rows, Math.max(last, first + 1) + overscan);
  return { start, end, offsetTop: start * rowHeight, totalHeight };
}

// True when the rendered window comes near enough to the end of the loaded
// rows that the next page should be asked for.
export function nearEnd(win: RowWindow, count: number, threshold = 20): boolean {
  return count > 0 && win.end >= count - threshold;
}

// The scroll offset that brings row `index` into view, or null when it is
// already fully visible.
export function scrollToReveal(index: number, scrollTop: number, viewportHeight: number, rowHeight: number): number | null {
  if (index < 0 || !(rowHeight > 0)) return null;
  const top = index * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewportHeight) return Math.max(0, bottom - viewportHeight);
  return null;
}
