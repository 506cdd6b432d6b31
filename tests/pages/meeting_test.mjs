// The meeting pages' helpers: durations, call wording, badges, languages, and copying with its
// fallback on a small stand-in for the page's document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appBadge, callLabel, copyText, formatDuration, transcriptionLanguages } from "../../pages/assets/meeting.js";

test("formatDuration writes mm:ss, or h:mm:ss from an hour on", () => {
  const cases = [
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [90061, "25:01:01"],
    [-5, "00:00"],
  ];
  for (const [secs, want] of cases) assert.equal(formatDuration(secs), want, `${secs}`);
});

test("callLabel names the call inside a sentence", () => {
  const cases = [
    ["", "this call"],
    [undefined, "this call"],
    ["a browser call", "this browser call"],
    ["Zoom", "this Zoom call"],
    ["A browser call", "this A browser call call"],
  ];
  for (const [label, want] of cases) assert.equal(callLabel(label), want, `${label}`);
});

test("appBadge compares ids exactly", () => {
  assert.deepEqual(appBadge("zoom"), { bg: "#2d8cff", letter: "Z" });
  assert.deepEqual(appBadge("meet"), { bg: "#188038", letter: "M" });
  for (const other of ["other", "", "Zoom", "toString", "__proto__"]) {
    assert.deepEqual(appBadge(other), { bg: "#66707c", letter: "\u2022" }, other);
  }
});

test("seventeen languages, automatic detection first", () => {
  assert.equal(transcriptionLanguages.length, 17);
  assert.deepEqual(transcriptionLanguages[0], ["", "Detect automatically"]);
  assert.deepEqual(transcriptionLanguages[16], ["ja", "Japanese"]);
});

// A document whose copy command copies the selected text area's value, as the engine's does, and
// a clipboard interface that writes, refuses or is missing.
function page({ clipboard, copies }) {
  const log = [];
  const body = {
    children: [],
    appendChild(el) {
      this.children.push(el);
      el.parentNode = this;
    },
  };
  const document = {
    body,
    createElement(tag) {
      const el = {
        tag,
        value: "",
        style: {},
        selected: false,
        select() {
          this.selected = true;
        },
        remove() {
          body.children.splice(body.children.indexOf(this), 1);
          this.parentNode = null;
        },
      };
      return el;
    },
    execCommand(name) {
      const area = body.children.find((el) => el.selected);
      log.push({ name, value: area?.value, style: { ...area?.style }, inBody: Boolean(area) });
      if (copies === "throws") throw new Error("copy is not allowed here");
      return copies;
    },
  };
  Object.defineProperty(globalThis, "navigator", { value: { clipboard }, configurable: true });
  Object.defineProperty(globalThis, "document", { value: document, configurable: true });
  return { log, body };
}

test("copyText uses the clipboard interface, and the copy command only when that fails", async (t) => {
  t.after(() => {
    delete globalThis.navigator;
    delete globalThis.document;
  });
  const text = 'Heads up: I\u2019m using Brisko — "notes" <b>& more</b>\n';
  const written = [];
  const refused = { writeText: () => Promise.reject(new Error("NotAllowedError: refused")) };
  const throws = {
    writeText: () => {
      throw new TypeError("no clipboard here");
    },
  };
  const cases = [
    ["the interface writes", { writeText: async (copied) => void written.push(copied) }, true, true, []],
    ["the interface refuses, the copy command copies", refused, true, true, [text]],
    ["the interface refuses, the copy command fails", refused, false, false, [text]],
    ["the interface throws at once", throws, true, true, [text]],
    ["the copy command throws too", refused, "throws", false, [text]],
    ["no interface at all", undefined, true, true, [text]],
  ];
  for (const [name, clipboard, copies, want, fallbackValues] of cases) {
    written.length = 0;
    const { log, body } = page({ clipboard, copies });
    assert.equal(await copyText(text), want, name);
    assert.deepEqual(
      log.map((l) => l.value),
      fallbackValues,
      name,
    );
    for (const l of log) {
      assert.equal(l.name, "copy", name);
      assert.equal(l.inBody, true, name);
      assert.deepEqual(l.style, { position: "fixed", opacity: "0" }, name);
    }
    assert.equal(body.children.length, 0, `${name}: the text area is gone again`);
    if (fallbackValues.length === 0) assert.deepEqual(written, [text], name);
  }
});
