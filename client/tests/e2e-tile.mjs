// The camera-off placeholder of a tile at the sizes the stage gives it (down to a strip tile
// beside a shared screen, 123 x 69 px), with the client's own style sheet, in Chromium: the
// initial's circle stays inside the tile and clear of the name; a screenshot of them all.
// usage: node e2e-tile.mjs VELMO_EXE ARTIFACTS (the executable is not started: the page is the
// built client's style sheet on a fixture of the tile's markup)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { BROWSER_FLAGS, CHROMIUM, check, log } from './lib.mjs';

const [, artifactsArg] = process.argv.slice(2);
const artifacts = resolve(artifactsArg ?? 'artifacts');
const client = process.env.VELMO_CLIENT_DIR ?? fileURLToPath(new URL('../../build/client/', import.meta.url));
mkdirSync(artifacts, { recursive: true });

// The markup of a remote member's tile with its camera off (Tile.tsx).
const tile = (w, name) => `
  <div class="stage__strip" style="--tile-w: ${w}px">
    <figure class="tile" data-w="${w}">
      <video class="tile__video" hidden></video>
      <div class="tile__placeholder"><span class="tile__initial">${name[0]}</span><span class="tile__off">Camera off</span></div>
      <figcaption class="tile__caption"><span class="tile__name">${name}</span>
        <span class="tile__level"><span class="tile__level-bar" style="transform: scaleX(0.4)"></span></span></figcaption>
    </figure>
  </div>`;
const WIDTHS = [120, 123, 150, 180, 240, 320, 480, 640];
const page = `<!doctype html><html><head><meta charset="utf-8">
  <link rel="stylesheet" href="file://${join(client, 'bundle.css')}"></head>
  <body style="background:#111; display:flex; flex-wrap:wrap; align-items:flex-start; gap:8px; padding:8px">
  ${WIDTHS.map((w) => tile(w, 'Gino Rossi')).join('')}</body></html>`;
const file = join(artifacts, 'tile-fixture.html');
writeFileSync(file, page);

const browser = await chromium.launch({ executablePath: CHROMIUM, args: BROWSER_FLAGS });
let failed = 0;
try {
  for (const [what, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    const p = await browser.newPage({ viewport });
    await p.goto(`file://${file}`);
    const boxes = await p.evaluate(() =>
      [...document.querySelectorAll('.tile')].map((t) => {
        const r = (el) => el.getBoundingClientRect().toJSON();
        return { w: Number(t.dataset.w), tile: r(t), circle: r(t.querySelector('.tile__initial')), name: r(t.querySelector('.tile__name')) };
      }));
    for (const b of boxes) {
      const inside = b.circle.top >= b.tile.top && b.circle.bottom <= b.tile.bottom && b.circle.left >= b.tile.left && b.circle.right <= b.tile.right;
      const clear = b.circle.bottom <= b.name.top || b.circle.right <= b.name.left || b.circle.left >= b.name.right;
      const round = Math.abs(b.circle.width - b.circle.height) < 0.5 && b.circle.width >= 16;
      try {
        check(inside && clear && round, `${what}, a ${b.w} x ${Math.round(b.tile.height)} px tile: the initial's circle inside it and clear of the name, got circle ${JSON.stringify(b.circle)}, name ${JSON.stringify(b.name)}`);
        log(`ok   ${what} ${b.w} x ${Math.round(b.tile.height)}: circle ${Math.round(b.circle.width)} px, ${Math.round(b.name.top - b.circle.bottom)} px above the name`);
      } catch (e) {
        failed++;
        log(`FAIL ${e.message}`);
      }
    }
    await p.screenshot({ path: join(artifacts, `tile-camera-off-${what}.png`), fullPage: true });
    await p.close();
  }
} finally {
  await browser.close();
}
log(failed ? `${failed} failed` : 'all passed');
process.exit(failed ? 1 : 0);
