// The favicon, drawn here: the logo tile (rounded square, two overlapping circles) at 16, 32
// and 48 pixels, 4x4 supersampled, stored as 32-bit BMP images in one .ico.

const TILE = [0x44, 0x53, 0xd6];
const A = [0xff, 0xff, 0xff, 0.95];
const B = [0x9f, 0xb0, 0xff, 0.85];

function inRoundRect(x, y, r) {
  const cx = Math.min(Math.max(x, r), 32 - r);
  const cy = Math.min(Math.max(y, r), 32 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= 0 && y >= 0 && x <= 32 && y <= 32;
}

// Colour and coverage at a point of the 32-unit design.
function sample(x, y) {
  if (!inRoundRect(x, y, 9)) return null;
  let c = [...TILE];
  for (const [cx, cy, col] of [
    [13, 14, A],
    [19.5, 18, B],
  ]) {
    if ((x - cx) ** 2 + (y - cy) ** 2 <= 6.5 * 6.5) c = c.map((v, i) => v * (1 - col[3]) + col[i] * col[3]);
  }
  return c;
}

function image(size) {
  const ss = 4;
  const px = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let j = 0; j < ss; j++) {
        for (let i = 0; i < ss; i++) {
          const c = sample(((x + (i + 0.5) / ss) * 32) / size, ((y + (j + 0.5) / ss) * 32) / size);
          if (!c) continue;
          r += c[0];
          g += c[1];
          b += c[2];
          a++;
        }
      }
      // Bottom-up rows, BGRA.
      const o = ((size - 1 - y) * size + x) * 4;
      if (a) {
        px[o] = Math.round(b / a);
        px[o + 1] = Math.round(g / a);
        px[o + 2] = Math.round(r / a);
      }
      px[o + 3] = Math.round((255 * a) / (ss * ss));
    }
  }
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour plus AND mask
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(px.length, 20);
  const maskRow = Math.ceil(size / 32) * 4;
  return Buffer.concat([header, px, Buffer.alloc(maskRow * size)]);
}

export function buildFavicon() {
  const sizes = [16, 32, 48];
  const images = sizes.map(image);
  const dir = Buffer.alloc(6 + 16 * sizes.length);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(sizes.length, 4);
  let offset = dir.length;
  sizes.forEach((s, i) => {
    const e = 6 + 16 * i;
    dir[e] = s;
    dir[e + 1] = s;
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(images[i].length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([dir, ...images]);
}
