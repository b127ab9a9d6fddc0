// How the stage lays its tiles out: the number of columns that makes tiles of the kept aspect
// as large as the stage allows for that many tiles.

export interface Grid {
  cols: number;
  rows: number;
  // One tile's width in CSS pixels (its height follows from the aspect).
  tileWidth: number;
}

export function gridFor(n: number, width: number, height: number, gap = 10, aspect = 16 / 9): Grid {
  if (n < 1 || width <= 0 || height <= 0) return { cols: 1, rows: 1, tileWidth: Math.max(0, width) };
  let best: Grid = { cols: 1, rows: n, tileWidth: 0 };
  for (let cols = 1; cols <= n; cols++) {
    const rows = Math.ceil(n / cols);
    const byWidth = (width - gap * (cols - 1)) / cols;
    const byHeight = ((height - gap * (rows - 1)) / rows) * aspect;
    const w = Math.floor(Math.min(byWidth, byHeight));
    if (w > best.tileWidth) best = { cols, rows, tileWidth: w };
  }
  return best;
}
