// The HUD's pure parts: the level bars and the status line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { barEdges, barHeights, hudWidth, statusLine } from "../../pages/assets/hud.js";

test("silent bars stand still whatever the levels", () => {
  for (const tick of [0, 1, 7]) {
    for (const level of [0, 0.5, 1]) {
      const got = barHeights({ me: level, them: level, me_speaking: false, them_speaking: false }, tick);
      assert.equal(got.speaking, false);
      assert.deepEqual(got.heights, ["4.0px", "5.0px", "4.0px", "5.0px", "4.0px"], `${tick} ${level}`);
    }
  }
});

test("speaking bars follow the louder side", () => {
  const cases = [
    [{ me: 1, them: 0, me_speaking: true, them_speaking: false }, ["14.4px", "21.7px", "18.3px", "9.1px", "7.6px"]],
    [{ me: 0, them: 0.25, me_speaking: false, them_speaking: true }, ["8.7px", "11.7px", "10.3px", "6.6px", "6.0px"]],
    // From 0.625 on the swing is full: a louder level changes nothing.
    [
      { me: 0.625, them: 0.9, me_speaking: true, them_speaking: true },
      ["14.4px", "21.7px", "18.3px", "9.1px", "7.6px"],
    ],
  ];
  for (const [levels, want] of cases) {
    const got = barHeights(levels, 0);
    assert.equal(got.speaking, true);
    assert.deepEqual(got.heights, want, JSON.stringify(levels));
  }
  assert.notDeepEqual(barHeights(cases[0][0], 1).heights, cases[0][1], "the wave moves with the tick");
});

test("the bars' edges land where the engine draws them: on whole device pixels", () => {
  const cases = [
    // A bar centred in 22 px: 5.0 px stands on 8.5..13.5, drawn 9..14; 5.1 to 6.9 px all draw 8..14.
    [["5.0px"], 1, "9:14"],
    [["5.1px"], 1, "8:14"],
    [["6.9px"], 1, "8:14"],
    [["7.0px"], 1, "8:15"],
    [["22.0px"], 1, "0:22"],
    // Twice as fine on a screen of two device pixels per px: 5.1 and 5.4 px differ there.
    [["5.1px"], 2, "17:27"],
    [["5.4px"], 2, "17:27"],
    [["5.6px"], 2, "16:28"],
    [["4.0px", "5.0px"], 1, "9:13,9:14"],
  ];
  for (const [heights, scale, want] of cases) assert.equal(barEdges(heights, 22, scale), want, `${heights} ${scale}`);
  // Quiet speech: the heights' text changes at every round, the picture doesn't.
  const quiet = { me: 0.055, them: 0, me_speaking: true, them_speaking: false };
  const texts = new Set();
  const pictures = new Set();
  for (let tick = 0; tick < 20; tick++) {
    const { heights } = barHeights(quiet, tick);
    texts.add(heights.join());
    pictures.add(barEdges(heights, 22, 1));
  }
  assert.equal(texts.size, 20);
  assert.equal(pictures.size, 1);
});

test("the status line shows the phase, the speakers and the waiting count", () => {
  const quiet = { me_speaking: false, them_speaking: false };
  const rec = (more) => ({ phase: "recording", label: "Zoom", mic_only: false, pending: 0, ...more });
  const cases = [
    [null, quiet, "<span>Starting\u2026</span>"],
    [{ phase: "starting" }, quiet, "<span>Starting\u2026</span>"],
    [{ phase: "finishing" }, quiet, "<span>Sending the last words\u2026</span>"],
    [
      rec({ pending: 1 }),
      { me_speaking: true, them_speaking: false },
      '<span>Zoom</span><span class="who on"><span class="d on"></span>Me</span>' +
        '<span class="who"><span class="d"></span>Them</span>',
    ],
    [
      rec({ pending: 3, label: "" }),
      quiet,
      '<span class="who"><span class="d"></span>Me</span><span class="who"><span class="d"></span>Them</span>' +
        '<span class="count">3 waiting to upload</span>',
    ],
    [
      rec({ mic_only: true, label: "<b>" }),
      { me_speaking: false, them_speaking: true },
      '<span>&lt;b&gt;</span><span class="who"><span class="d"></span>Me</span><span>mic only</span>',
    ],
  ];
  for (const [session, levels, want] of cases) assert.equal(statusLine(session, levels), want, JSON.stringify(session));
});

test("while recording a warning stands in for the status line, escaped", () => {
  const quiet = { me_speaking: false, them_speaking: false };
  const rec = { phase: "recording", label: "Zoom", mic_only: false, pending: 3 };
  const speakers =
    '<span>Zoom</span><span class="who"><span class="d"></span>Me</span>' +
    '<span class="who"><span class="d"></span>Them</span><span class="count">3 waiting to upload</span>';
  const mic = "The microphone stopped; reconnecting\u2026";
  const cases = [
    [rec, mic, `<div class="warn" title="${mic}">${mic}</div>`],
    [
      rec,
      'Bad <b>"disk"</b>',
      '<div class="warn" title="Bad &lt;b&gt;&quot;disk&quot;&lt;/b&gt;">' +
        "Bad &lt;b&gt;&quot;disk&quot;&lt;/b&gt;</div>",
    ],
    [rec, "", speakers],
    [rec, null, speakers],
    [rec, undefined, speakers],
    [{ phase: "starting" }, mic, "<span>Starting\u2026</span>"],
    [{ phase: "finishing" }, mic, "<span>Sending the last words\u2026</span>"],
  ];
  for (const [session, warning, want] of cases) {
    assert.equal(statusLine(session, quiet, warning), want, `${session.phase} ${warning}`);
  }
});

test("several pieces of news get a row each, two rows at most, the whole text their tooltip", () => {
  const quiet = { me_speaking: true, them_speaking: false };
  const rec = { phase: "recording", label: "Zoom", mic_only: false, pending: 0 };
  const me = "Microphone: live transcript stopped; audio kept: Soniox error 400: <bad>";
  const them = "System audio: live transcript dropped; keeping the audio\u2026";
  const device = "The microphone stopped; reconnecting\u2026";
  const esc = (text) => text.replaceAll("<", "&lt;").replaceAll(">", "&gt;");
  const cases = [
    [`${me}\n${them}`, [me, them]],
    [`${device}\n${me}\n${them}`, [device, `${me} \u00b7 ${them}`]],
    // A stray line break leaves no empty row.
    [`${them}\n`, null],
  ];
  for (const [warning, rows] of cases) {
    const want = rows
      ? `<div class="warn rows" title="${esc(warning)}">${rows.map((r) => `<span>${esc(r)}</span>`).join("")}</div>`
      : `<div class="warn" title="${esc(warning)}">${esc(them)}</div>`;
    assert.equal(statusLine(rec, quiet, warning), want, warning);
  }
});

test("the window widens by what the line lacks, back to its own width, and never past the screen", () => {
  const cases = [
    // [px the line lacks, the window's width now, the screen's width, the width to ask for]
    [51, 360, 1920, 411],
    [50.2, 360, 1920, 411],
    [10, 447, 1920, 457],
    [-87, 447, 1920, 360],
    [-300, 447, 1920, 360],
    [2000, 360, 1280, 1248],
    [100, 360, 300, 360],
    [51, 360, 0, 411],
  ];
  for (const [lacking, current, screen, want] of cases) {
    assert.equal(hudWidth(lacking, current, screen), want, `${lacking} ${current} ${screen}`);
  }
});
