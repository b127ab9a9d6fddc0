// What each remote video tile needs of its stream: whether it is on screen at all, and how
// wide it is in device pixels. The tiles' elements are watched (their size, whether they
// intersect the viewport, whether the page is hidden); a change is settled for a moment and
// then handed on once per consumer whose need changed, so a resize or a layout's reflow sends
// one request, not one per frame.

export interface View {
  visible: boolean;
  // Device pixels; 0 while unknown.
  width: number;
}

// A layout change settles this long before the consumers hear of it.
const SETTLE_MS = 250;

// The smallest layer at least as wide as the tile, else the widest; widths ascending.
export function layerFor(width: number, widths: readonly number[]): number {
  const i = widths.findIndex((w) => w >= width);
  return i < 0 ? widths.length - 1 : i;
}

// The widths of a stream's spatial layers, smallest first: each half the next, as cameras
// send them, up to the top layer's width.
export function layerWidths(count: number, top: number): number[] {
  return Array.from({ length: count }, (_, i) => Math.round(top / 2 ** (count - 1 - i)));
}

interface Watched {
  consumerId: string;
  width: number;
  intersecting: boolean;
}

export class TileViews {
  private byEl = new Map<Element, Watched>();
  // Consumers once watched, with their last view: one whose tile is gone counts as hidden.
  private known = new Map<string, View>();
  private timer = 0;
  private resize: ResizeObserver | null = null;
  private intersect: IntersectionObserver | null = null;
  private readonly onVisibility = () => this.schedule();

  constructor(private readonly apply: (consumerId: string, v: View) => void) {}

  // Watches a tile's element for its consumer until the returned function is called.
  observe(consumerId: string, el: Element): () => void {
    if (!this.resize) this.start();
    this.byEl.set(el, { consumerId, width: 0, intersecting: false });
    this.resize?.observe(el);
    this.intersect?.observe(el);
    this.schedule();
    return () => {
      this.byEl.delete(el);
      this.resize?.unobserve(el);
      this.intersect?.unobserve(el);
      this.schedule();
    };
  }

  // A consumer that is gone: nothing more is handed on for it.
  forget(consumerId: string): void {
    this.known.delete(consumerId);
  }

  stop(): void {
    window.clearTimeout(this.timer);
    this.resize?.disconnect();
    this.intersect?.disconnect();
    this.resize = this.intersect = null;
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.byEl.clear();
    this.known.clear();
  }

  private start(): void {
    this.resize = new ResizeObserver((entries) => {
      for (const e of entries) {
        const w = this.byEl.get(e.target);
        if (w) w.width = e.contentRect.width;
      }
      this.schedule();
    });
    this.intersect = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const w = this.byEl.get(e.target);
        if (w) w.intersecting = e.isIntersecting;
      }
      this.schedule();
    });
    document.addEventListener('visibilitychange', this.onVisibility);
  }

  private schedule(): void {
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => this.flush(), SETTLE_MS);
  }

  private flush(): void {
    const shown = document.visibilityState !== 'hidden';
    const dpr = window.devicePixelRatio || 1;
    const now = new Map<string, View>();
    // A stream shown in two tiles at once needs what the larger one needs.
    for (const w of this.byEl.values()) {
      const v = { visible: shown && w.intersecting && w.width > 0, width: Math.round(w.width * dpr) };
      const had = now.get(w.consumerId);
      now.set(w.consumerId, had ? { visible: had.visible || v.visible, width: Math.max(had.width, v.width) } : v);
    }
    for (const id of this.known.keys()) if (!now.has(id)) now.set(id, { visible: false, width: 0 });
    for (const [id, v] of now) {
      const old = this.known.get(id);
      // Width matters only where the tile is seen; a hidden one keeps what it asked for.
      const width = v.visible ? v.width : (old?.width ?? 0);
      if (old && old.visible === v.visible && old.width === width) continue;
      this.known.set(id, { visible: v.visible, width });
      this.apply(id, { visible: v.visible, width });
    }
  }
}
