// Gauge samples into chart columns. Each gauge is a step function: a sample holds until the
// next one of the same gauge, so every column carries the latest value at or before its time.
import type { GaugeSample, GaugeWindow } from './api';

export const GAUGES = [
  { id: 1, label: 'Rooms' },
  { id: 2, label: 'Members' },
  { id: 4, label: 'Workers' },
  { id: 8, label: 'Streams' },
] as const;

export const WINDOWS: { id: GaugeWindow; label: string; seconds: number }[] = [
  { id: '12h', label: '12 hours', seconds: 43200 },
  { id: '24h', label: '24 hours', seconds: 86400 },
  { id: 'week', label: 'Week', seconds: 604800 },
  { id: 'month', label: 'Month', seconds: 18144000 },
];

export function isSample(s: unknown): s is GaugeSample {
  return Array.isArray(s) && s.length === 3 && s.every((v) => typeof v === 'number' && Number.isFinite(v));
}

// Columns [times, rooms, members, workers, streams] from samples in any order, clipped to
// the window [since, now]; the value at `since` is carried in from the newest older sample.
export function toColumns(samples: GaugeSample[], since: number): (number | null)[][] {
  const sorted = samples.filter(isSample).sort((a, b) => a[0] - b[0]);
  const times: number[] = [];
  for (const [t] of sorted) {
    const c = Math.max(t, since);
    if (times[times.length - 1] !== c) times.push(c);
  }
  const cols: (number | null)[][] = [times];
  for (const g of GAUGES) {
    const col: (number | null)[] = [];
    let i = 0;
    let cur: number | null = null;
    const mine = sorted.filter((s) => s[1] === g.id);
    for (const t of times) {
      while (i < mine.length && Math.max(mine[i][0], since) <= t) cur = mine[i++][2];
      col.push(cur);
    }
    cols.push(col);
  }
  return cols;
}

// The latest value of each gauge, by id.
export function latest(samples: GaugeSample[]): Map<number, number> {
  const out = new Map<number, number>();
  const newest = new Map<number, number>();
  for (const s of samples.filter(isSample)) {
    const t = newest.get(s[1]);
    if (t === undefined || s[0] >= t) {
      newest.set(s[1], s[0]);
      out.set(s[1], s[2]);
    }
  }
  return out;
}
