// Agent avatars drawn from a seed, and the program's own brand mark. Pure apart from the clip
// counter, so the same seed draws the same character on every page; colours come from the style
// sheet's palettes, so a drawn avatar follows the light and dark appearance without a redraw.

// The order of each list matters: the hash picks index into it.
export const shapes = ["pebble", "squircle", "drop", "bean", "arch", "capsule", "kite", "hex"];
export const hues = ["spruce", "apricot", "iris", "rose", "sky", "ochre", "plum", "slate"];
export const eyeKinds = ["dots", "ovals", "arcs", "sleepy", "wide", "wink"];
export const accessories = ["none", "antenna", "leaf", "moon", "spark"];

const defaultSeed = "brisko";
const states = ["idle", "working", "sleeping"];

// FNV-1a over UTF-16 code units, as the seeds were hashed where they were first drawn; a
// character outside the BMP contributes both surrogates.
export function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

const two = (v) => {
  const s = v.toFixed(2);
  return s === "-0.00" ? "0.00" : s;
};

// A polygon whose corners are cut at `rounding` of each edge and bent round by a quadratic curve.
export function roundedPolygonPath(cx, cy, radius, corners, rounding, rotation) {
  const pts = [];
  for (let j = 0; j < corners; j++) {
    const t = (2 * Math.PI * j) / corners + rotation;
    pts.push([cx + radius * Math.cos(t), cy + radius * Math.sin(t)]);
  }
  let d = "";
  for (let j = 0; j < corners; j++) {
    const [px, py] = pts[j];
    const [qx, qy] = pts[(j - 1 + corners) % corners];
    const [nx, ny] = pts[(j + 1) % corners];
    const a = [px + rounding * (qx - px), py + rounding * (qy - py)];
    const b = [px + rounding * (nx - px), py + rounding * (ny - py)];
    d += `${j === 0 ? "M" : "L"}${two(a[0])} ${two(a[1])}Q${two(px)} ${two(py)} ${two(b[0])} ${two(b[1])}`;
  }
  return d + "Z";
}

const bodies = {
  pebble: ["M32 12c13.6 0 23 9.4 23 22.8C55 48.4 45.2 57 31.6 57 18.2 57 9 48.6 9 35.4 9 21.6 18.6 12 32 12z", 12],
  squircle: ["M32 11c17.4 0 23 5.8 23 23s-5.6 23-23 23S9 51.2 9 34s5.6-23 23-23z", 11],
  drop: ["M32 9c5.6 8.6 23 16.4 23 29C55 50 44.8 58 32 58S9 50 9 38c0-12.6 17.4-20.4 23-29z", 9],
  bean: [
    "M23.5 13c7.4 0 9.2 4.2 15.6 4.2C48.4 17.2 55 23.6 55 35c0 13.8-10 22-23.2 22C18.4 57 9 49.2 9 35.2 9 22.6 14.6 13 23.5 13z",
    13,
  ],
  arch: ["M18.6 57C15.4 57 13 54.8 13 51.6V32.4C13 20.4 21.2 11 32 11s19 9.4 19 21.4v19.2c0 3.2-2.4 5.4-5.6 5.4z", 11],
  capsule: ["M32 7c10.4 0 18 7.8 18 18.4v14.2C50 50.2 42.4 58 32 58s-18-7.8-18-18.4V25.4C14 14.8 21.6 7 32 7z", 7],
  kite: [roundedPolygonPath(32, 34, 26, 4, 0.36, -Math.PI / 2), 10],
  hex: [roundedPolygonPath(32, 35, 24, 6, 0.3, Math.PI / 6), 12],
};

function pick(list, s, base, salt) {
  return list[((fnv1a32(`${s}#${salt}`) ^ base) >>> 0) % list.length];
}

export function avatarParts(seed) {
  const s = (seed ? String(seed) : defaultSeed).toLowerCase();
  const words = s.split(/[-_:\s]+/).filter((w) => w !== "");
  const base = fnv1a32(s);
  const named = (list) => words.find((w) => list.includes(w));
  let accessory = named(accessories);
  if (accessory === undefined) {
    accessory = fnv1a32(`${s}#4`) % 3 === 0 ? pick(accessories.slice(1), s, base, 5) : "none";
  }
  let mouth;
  if (words.includes("smile")) mouth = true;
  else if (words.includes("plain")) mouth = false;
  else mouth = fnv1a32(`${s}#6`) % 4 === 0;
  return {
    shape: named(shapes) ?? pick(shapes, s, base, 1),
    hue: named(hues) ?? pick(hues, s, base, 2),
    eyes: named(eyeKinds) ?? pick(eyeKinds, s, base, 3),
    accessory,
    mouth,
  };
}

export function avatarHue(seed) {
  return avatarParts(seed).hue;
}

// Plain decimals for computed coordinates (no 20.700000000000003).
const n = (v) => String(Math.round(v * 100) / 100);

const ink = 'fill="var(--av-eye)"';
const line = (w) => `stroke="var(--av-eye)" stroke-width="${w}" stroke-linecap="round" fill="none"`;

function eye(kind, x) {
  switch (kind) {
    case "ovals":
      return `<ellipse cx="${n(x)}" cy="34" rx="2.7" ry="4.1" ${ink}/>`;
    case "arcs":
      return `<path d="M${n(x - 3.8)} 36q3.8-5.6 7.6 0" ${line(2.5)}/>`;
    case "sleepy":
      return `<path d="M${n(x - 3.8)} 33.2a3.8 3.8 0 0 0 7.6 0z" ${ink}/>`;
    case "wide":
      return (
        `<circle cx="${n(x)}" cy="34" r="5.2" fill="#fff" fill-opacity=".92"/>` +
        `<circle cx="${n(x + 0.8)}" cy="34.6" r="2.7" ${ink}/>`
      );
    case "closed":
      return `<path d="M${n(x - 3.6)} 34.5q3.6 3 7.2 0" ${line(2.2)}/>`;
    default:
      return `<circle cx="${n(x)}" cy="34" r="3.3" ${ink}/>`;
  }
}

function accessoryMarkup(kind, t, hue) {
  const fill = `fill="var(--chart-${hue})"`;
  switch (kind) {
    case "antenna":
      return (
        `<path d="M32 ${n(t + 1)}V${n(t - 6)}" stroke="var(--chart-${hue})" stroke-width="2.2" stroke-linecap="round" fill="none"/>` +
        `<circle cx="32" cy="${n(t - 7.5)}" r="2.9" ${fill}/>`
      );
    case "leaf":
      return `<path d="M33 ${n(t + 1.5)}c-.6-4.6 2.2-8.6 8.4-9.6-.2 5.8-3.6 9.4-8.4 9.6z" ${fill}/>`;
    case "moon":
      return `<path d="M50.6 ${n(t - 6.4)}a5.4 5.4 0 1 0 4.6 8.2 4.4 4.4 0 1 1-4.6-8.2z" ${fill}/>`;
    case "spark":
      return `<path d="M48 ${n(t - 4)}l1.4 3.6 3.6 1.4-3.6 1.4L48 ${n(t + 6)}l-1.4-3.6-3.6-1.4 3.6-1.4z" ${fill}/>`;
    default:
      return "";
  }
}

// Numbers the clip paths of every avatar on the page; never reset, so a re-render gets new ids.
let clipCounter = 0;

function pixels(size) {
  const v = Number(size);
  return Number.isFinite(v) && v > 0 ? v : 0;
}

export function avatarSvg(seed, size, state = "idle") {
  const parts = avatarParts(seed);
  const [body, top] = bodies[parts.shape];
  const px = pixels(size);
  const st = states.includes(state) ? state : "idle";
  const clip = `avc${++clipCounter}`;
  let eyes;
  if (st === "sleeping") eyes = eye("closed", 24.5) + eye("closed", 39.5);
  else if (parts.eyes === "wink") eyes = eye("dots", 24.5) + eye("arcs", 39.5);
  else eyes = eye(parts.eyes, 24.5) + eye(parts.eyes, 39.5);
  const mouth = parts.mouth ? `<path d="M29.5 42.5q2.5 2.2 5 0" ${line(1.8)}/>` : "";
  const accessory = px >= 24 ? accessoryMarkup(parts.accessory, top, parts.hue) : "";
  return (
    `<svg class="av" data-state="${st}" viewBox="0 0 64 64" width="${px}" height="${px}" role="img" aria-label="AI agent avatar">` +
    `<g class="av-all">${accessory}` +
    `<clipPath id="${clip}"><path d="${body}"/></clipPath>` +
    `<path d="${body}" fill="var(--av-${parts.hue})"/>` +
    `<ellipse cx="24" cy="20" rx="14" ry="8" fill="#fff" opacity=".16" clip-path="url(#${clip})"/>` +
    `${eyes}${mouth}</g></svg>`
  );
}

export function brandMark(size, closed = false) {
  const px = pixels(size);
  const eyes = closed
    ? '<path d="M19.6 33q3.9 3.2 7.8 0M36.6 33q3.9 3.2 7.8 0" stroke="var(--on-accent)" stroke-width="2.6" stroke-linecap="round" fill="none"/>'
    : '<circle cx="23.5" cy="32" r="4.2" fill="var(--on-accent)"/><circle cx="40.5" cy="32" r="4.2" fill="var(--on-accent)"/>';
  return (
    `<svg viewBox="0 0 64 64" width="${px}" height="${px}" aria-hidden="true">` +
    '<path d="M32 6c16.6 0 27 11 27 26.6C59 48.8 47.6 59 31.6 59 15.8 59 5 49 5 33.6 5 17.4 16.2 6 32 6z" fill="var(--accent)"/>' +
    `${eyes}</svg>`
  );
}
