// Web fonts from @fontsource/inter (SIL Open Font License 1.1): four weights in three
// subsets, numbered 1..12 as the asset table expects, with a fonts.css of their faces.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);
const pkg = dirname(require.resolve('@fontsource/inter/package.json'));
const WEIGHTS = [400, 500, 600, 700];
const SUBSETS = ['latin', 'latin-ext', 'cyrillic'];

// The unicode-range of each subset, read from the package's own face list.
function ranges(weight) {
  const css = readFileSync(join(pkg, `${weight}.css`), 'utf8');
  const out = new Map();
  for (const m of css.matchAll(/\/\* inter-([a-z-]+)-\d+-normal \*\/[^}]*?unicode-range:\s*([^;]+);/g)) out.set(m[1], m[2].trim());
  return out;
}

// [{ name: 'fonts/N.woff2', bytes }] and the text of fonts.css.
export function buildFonts() {
  const files = [];
  const faces = ['/* Inter, by The Inter Project Authors, SIL Open Font License 1.1 (from @fontsource/inter). */'];
  let n = 0;
  for (const subset of SUBSETS) {
    for (const weight of WEIGHTS) {
      n++;
      const range = ranges(weight).get(subset);
      if (!range) throw new Error(`no unicode-range for ${subset} ${weight}`);
      files.push({ name: `fonts/${n}.woff2`, bytes: readFileSync(join(pkg, 'files', `inter-${subset}-${weight}-normal.woff2`)) });
      faces.push(
        `@font-face{font-family:'Inter';font-style:normal;font-display:swap;font-weight:${weight};` +
          `src:url(/fonts/${n}.woff2) format('woff2');unicode-range:${range}}`,
      );
    }
  }
  return { files, css: faces.join('\n') + '\n' };
}
