// Server load over a window (12 hours to 210 days): one step chart of the four gauges, fed
// by the window route and then by the channel's "GAUGE" pushes while the page is open.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import type { Channel } from '../lib/channel';
import { HttpError, SignedOut } from '../lib/http';
import { loadGauges, type GaugeSample, type GaugeWindow } from './api';
import { GAUGES, isSample, latest, toColumns, WINDOWS } from './gauges';

const COLORS = ['#4f6bed', '#17a673', '#e08a00', '#c2417a'];

type Load = 'loading' | 'ready' | 'missing' | 'error';

function Chart({ samples, seconds }: { samples: GaugeSample[]; seconds: number }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = box.current!;
    const opts: uPlot.Options = {
      width: Math.max(280, el.clientWidth),
      height: 260,
      legend: { show: true, live: true },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: { range: (_u, _min, max) => [0, Math.max(4, Math.ceil(max * 1.15))] } },
      axes: [
        { stroke: '#6b7280', grid: { stroke: '#eceef3' }, ticks: { stroke: '#eceef3' } },
        { stroke: '#6b7280', grid: { stroke: '#eceef3' }, ticks: { stroke: '#eceef3' }, size: 44 },
      ],
      series: [
        {},
        ...GAUGES.map((g, i) => ({
          label: g.label,
          stroke: COLORS[i],
          width: 2,
          paths: uPlot.paths.stepped!({ align: 1 }),
          points: { show: false },
        })),
      ],
    };
    plot.current = new uPlot(opts, [[], [], [], [], []], el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: Math.max(280, el.clientWidth), height: 260 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, []);

  useEffect(() => {
    const now = Date.now() / 1000;
    const since = now - seconds;
    const cols = toColumns(samples, since);
    // Every gauge is drawn up to now: its last value holds until a new sample comes.
    if (cols[0].length) {
      cols[0].push(now);
      for (let i = 1; i < cols.length; i++) cols[i].push(cols[i][cols[i].length - 1]);
    }
    plot.current?.setData(cols as uPlot.AlignedData);
    plot.current?.setScale('x', { min: since, max: now });
  }, [samples, seconds]);

  return <div ref={box} class="chart" data-testid="gauge-chart" />;
}

export function GaugesPanel({ channel }: { channel: Channel }) {
  const [win, setWin] = useState<GaugeWindow>('12h');
  const [samples, setSamples] = useState<GaugeSample[]>([]);
  const [load, setLoad] = useState<Load>('loading');
  const seconds = WINDOWS.find((w) => w.id === win)!.seconds;

  useEffect(() => {
    const ctl = new AbortController();
    setLoad('loading');
    loadGauges(win, ctl.signal)
      .then((s) => {
        setSamples(Array.isArray(s) ? s.filter(isSample) : []);
        setLoad('ready');
      })
      .catch((e) => {
        if (ctl.signal.aborted || e instanceof SignedOut) return;
        setSamples([]);
        setLoad(e instanceof HttpError && e.status === 404 ? 'missing' : 'error');
      });
    return () => ctl.abort();
  }, [win]);

  useEffect(
    () =>
      channel.on('GAUGE', (e) => {
        if (isSample(e.data)) setSamples((s) => [...s, e.data as GaugeSample]);
      }),
    [channel],
  );

  const now = latest(samples);
  const empty = load === 'ready' && samples.length === 0;
  return (
    <section class="panel gauges" aria-labelledby="gauges-title">
      <div class="panel__head">
        <h2 id="gauges-title">Load</h2>
        <div class="segmented" role="group" aria-label="Time window">
          {WINDOWS.map((w) => (
            <button type="button" key={w.id} class="segmented__item" aria-pressed={w.id === win} onClick={() => setWin(w.id)}>
              {w.label}
            </button>
          ))}
        </div>
      </div>
      <ul class="stats" aria-label="Current values">
        {GAUGES.map((g, i) => (
          <li key={g.id} class={`stat stat--${i}`}>
            <span class="stat__label">{g.label}</span>
            <span class="stat__value">{now.has(g.id) ? now.get(g.id) : '–'}</span>
          </li>
        ))}
      </ul>
      <div class="chart-box" aria-busy={load === 'loading'}>
        {load === 'ready' && !empty && <Chart samples={samples} seconds={seconds} />}
        {(load === 'missing' || load === 'error' || empty) && (
          <div class="chart-empty" data-testid="gauges-empty" role="status">
            <strong>No data</strong>
            <span class="muted">
              {load === 'missing'
                ? 'This server does not record load gauges.'
                : load === 'error'
                  ? 'The gauges could not be loaded.'
                  : 'No samples in this window yet.'}
            </span>
          </div>
        )}
        {load === 'loading' && <div class="chart-empty muted">Loading…</div>}
      </div>
    </section>
  );
}
