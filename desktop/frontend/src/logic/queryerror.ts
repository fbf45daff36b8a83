// The search parser words its errors "query: <what> (at col <n>)", n counting
// bytes of the UTF-8 query from 1. The box shows the message and marks the
// character at that column.

export interface QueryError {
  message: string;
  index: number | null; // UTF-16 index into the query, null when no column was given
}

const withColumn = /^(?:query:\s*)?(.*?)\s*\(at col (\d+)\)\s*$/s;

export function parseQueryError(text: string, query: string): QueryError {
  const m = withColumn.exec(text);
  if (!m) return { message: text.replace(/^query:\s*/, ""), index: null };
  return { message: m[1], index: byteColumnToIndex(query, Number(m[2])) };
}

// 1-based UTF-8 byte column → 0-based UTF-16 index; a column inside a
// multi-byte character lands on that character; a column past the end lands
// at the end.
export function byteColumnToIndex(query: string, column: number): number {
  if (!Number.isFinite(column) || column < 1) return 0;
  const target = column - 1;
  let bytes = 0;
  let i = 0;
  while (i < query.length) {
    const cp = query.codePointAt(i)!;
    const len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + len > target) return i;
    bytes += len;
    i += cp > 0xffff ? 2 : 1;
  }
  return query.length;
}
