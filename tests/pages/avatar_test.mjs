// Avatars and the brand mark: the hash, the parts a seed picks, the drawn markup.
import { test } from "node:test";
import assert from "node:assert/strict";

let instance = 0;
// A fresh module per load: the clip counter starts at 0 as on a new page.
async function load() {
  return import(`../../pages/assets/avatar.js?load=${++instance}`);
}

test("fnv1a32 hashes UTF-16 code units", async () => {
  const { fnv1a32 } = await load();
  const cases = [
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["scout", 0xc322ad05],
    ["é", 0x6c0b6c44],
    ["Ж", 0x13062729],
  ];
  for (const [text, want] of cases) assert.equal(fnv1a32(text), want, JSON.stringify(text));
  // Outside the BMP: the two surrogates, one after the other.
  assert.equal(fnv1a32("😀"), fnv1a32("\ud83d\ude00"));
});

test("the twelve seeds pick their parts", async () => {
  const { avatarParts, avatarHue } = await load();
  const table = [
    ["pebble-spruce-dots-antenna", "pebble", "spruce", "dots", "antenna", false],
    ["squircle-apricot-ovals-none", "squircle", "apricot", "ovals", "none", true],
    ["Scout", "arch", "ochre", "wide", "none", true],
    ["scout", "arch", "ochre", "wide", "none", true],
    ["Ledger", "pebble", "apricot", "arcs", "none", false],
    ["Research Bot", "arch", "ochre", "dots", "antenna", true],
    ["agent_7f3a", "arch", "apricot", "wide", "none", false],
    ["kite smile", "kite", "apricot", "wide", "antenna", true],
    ["x:plain:hex", "hex", "apricot", "dots", "antenna", false],
    ["hex-kite", "hex", "apricot", "wide", "antenna", false],
    ["wink-moon", "pebble", "apricot", "wink", "moon", false],
    ["SLEEPY Plain", "pebble", "ochre", "sleepy", "none", false],
    ["hexagon-bot", "pebble", "ochre", "dots", "none", false],
  ];
  for (const [seed, shape, hue, eyes, accessory, mouth] of table) {
    assert.deepEqual(avatarParts(seed), { shape, hue, eyes, accessory, mouth }, seed);
    assert.equal(avatarHue(seed), hue, seed);
  }
  // No seed at all is the word brisko.
  assert.deepEqual(avatarParts(""), avatarParts("brisko"));
  assert.deepEqual(avatarParts(undefined), avatarParts("brisko"));
});

test("rounded polygons give the kite and hex paths to two decimals", async () => {
  const { roundedPolygonPath } = await load();
  assert.equal(
    roundedPolygonPath(32, 34, 26, 4, 0.36, -Math.PI / 2),
    "M22.64 17.36Q32.00 8.00 41.36 17.36L48.64 24.64Q58.00 34.00 48.64 43.36L41.36 50.64Q32.00 60.00 22.64 50.64L15.36 43.36Q6.00 34.00 15.36 24.64Z",
  );
  assert.equal(
    roundedPolygonPath(32, 35, 24, 6, 0.3, Math.PI / 6),
    "M52.78 39.80Q52.78 47.00 46.55 50.60L38.24 55.40Q32.00 59.00 25.76 55.40L17.45 50.60Q11.22 47.00 11.22 39.80L11.22 30.20Q11.22 23.00 17.45 19.40L25.76 14.60Q32.00 11.00 38.24 14.60L46.55 19.40Q52.78 23.00 52.78 30.20Z",
  );
});

test("avatarSvg draws the parts with page-unique clip ids", async () => {
  const { avatarSvg } = await load();
  const first = avatarSvg("pebble-spruce-dots-antenna", 28);
  const second = avatarSvg("pebble-spruce-dots-antenna", 28);
  assert.match(
    first,
    /^<svg class="av" data-state="idle" viewBox="0 0 64 64" width="28" height="28" role="img" aria-label="AI agent avatar"><g class="av-all">/,
  );
  assert.match(first, /<clipPath id="avc1">/);
  assert.match(first, /clip-path="url\(#avc1\)"/);
  assert.match(second, /<clipPath id="avc2">/);
  assert.match(second, /clip-path="url\(#avc2\)"/);
  assert.match(first, /fill="var\(--av-spruce\)"/);
  // Accessory first, then clip, body, highlight, eyes.
  const order = ["--chart-spruce", "<clipPath", "--av-spruce", '<ellipse cx="24"', 'r="3.3"'];
  const at = order.map((s) => first.indexOf(s));
  assert.ok(
    at.every((v, i) => v >= 0 && (i === 0 || v > at[i - 1])),
    at.join(),
  );
});

test("accessories start at 24 px", async () => {
  const { avatarSvg } = await load();
  const cases = [
    [20, false],
    [23, false],
    [24, true],
    [40, true],
  ];
  for (const [size, drawn] of cases) {
    assert.equal(avatarSvg("pebble-spruce-dots-antenna", size).includes("--chart-spruce"), drawn, `${size}`);
  }
  // The antenna on a pebble (top 12): stem from 13 up to 6, ball at 4.5.
  assert.match(
    avatarSvg("pebble-spruce-dots-antenna", 24),
    /<path d="M32 13V6"[^>]*\/><circle cx="32" cy="4.5" r="2.9"/,
  );
});

test("eyes: wink mixes dots and arcs, sleeping closes both", async () => {
  const { avatarSvg } = await load();
  const wink = avatarSvg("wink-moon", 40);
  assert.match(wink, /<circle cx="24.5" cy="34" r="3.3"/);
  assert.match(wink, /<path d="M35.7 36q3.8-5.6 7.6 0"/);
  const asleep = avatarSvg("wink-moon", 40, "sleeping");
  assert.match(asleep, /data-state="sleeping"/);
  assert.match(asleep, /<path d="M20.9 34.5q3.6 3 7.2 0"/);
  assert.match(asleep, /<path d="M35.9 34.5q3.6 3 7.2 0"/);
  assert.doesNotMatch(asleep, /r="3.3"/);
  // Any other state word is drawn idle; nothing from the caller reaches the markup.
  assert.match(avatarSvg("x", 28, '"><script>'), /data-state="idle"/);
});

test("mouth follows smile and plain", async () => {
  const { avatarSvg } = await load();
  const mouth = 'd="M29.5 42.5q2.5 2.2 5 0"';
  assert.ok(avatarSvg("kite smile", 28).includes(mouth));
  assert.ok(!avatarSvg("x:plain:hex", 28).includes(mouth));
});

test("the brand mark: accent body, open or closed eyes, hidden from assistive technology", async () => {
  const { brandMark } = await load();
  const open = brandMark(34);
  assert.match(open, /^<svg viewBox="0 0 64 64" width="34" height="34" aria-hidden="true">/);
  assert.match(open, /fill="var\(--accent\)"/);
  assert.equal(open.match(/<circle [^>]*r="4.2" fill="var\(--on-accent\)"/g).length, 2);
  const closed = brandMark(72, true);
  assert.match(closed, /M19.6 33q3.9 3.2 7.8 0M36.6 33q3.9 3.2 7.8 0/);
  assert.doesNotMatch(closed, /<circle/);
});
