// The sign-in page's background (images/bg4.svg), drawn here: soft colour fields and a few
// rounded tiles that echo the logo.
export function buildBackground() {
  const tiles = [
    [180, 140, 120, 0.1],
    [1340, 180, 90, 0.12],
    [1480, 760, 150, 0.08],
    [120, 820, 100, 0.1],
    [980, 90, 60, 0.14],
    [520, 900, 70, 0.12],
  ]
    .map(([x, y, s, o]) => `<rect x="${x}" y="${y}" width="${s}" height="${s}" rx="${Math.round(s * 0.28)}" fill="#4453d6" fill-opacity="${o}"/>`)
    .join('');
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1600 1000" preserveAspectRatio="xMidYMid slice">' +
    '<defs>' +
    '<linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#eef0fb"/><stop offset="1" stop-color="#f6f1fb"/></linearGradient>' +
    '<radialGradient id="a" cx="0.15" cy="0.2" r="0.6"><stop offset="0" stop-color="#c9d0ff" stop-opacity="0.9"/><stop offset="1" stop-color="#c9d0ff" stop-opacity="0"/></radialGradient>' +
    '<radialGradient id="b" cx="0.9" cy="0.85" r="0.55"><stop offset="0" stop-color="#f4c9e4" stop-opacity="0.8"/><stop offset="1" stop-color="#f4c9e4" stop-opacity="0"/></radialGradient>' +
    '<radialGradient id="c" cx="0.8" cy="0.1" r="0.4"><stop offset="0" stop-color="#bfe8dc" stop-opacity="0.7"/><stop offset="1" stop-color="#bfe8dc" stop-opacity="0"/></radialGradient>' +
    '</defs>' +
    '<rect width="1600" height="1000" fill="url(#g)"/>' +
    '<rect width="1600" height="1000" fill="url(#a)"/>' +
    '<rect width="1600" height="1000" fill="url(#b)"/>' +
    '<rect width="1600" height="1000" fill="url(#c)"/>' +
    tiles +
    '</svg>\n'
  );
}
