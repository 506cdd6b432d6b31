// The meeting pages' helpers that are pure: durations, call wording, badges, languages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { appBadge, callLabel, formatDuration, transcriptionLanguages } from "../../pages/assets/meeting-D69XrjBM.js";

test("formatDuration writes mm:ss, or h:mm:ss from an hour on", () => {
  const cases = [[0, "00:00"], [59.9, "00:59"], [61, "01:01"], [3599, "59:59"], [3600, "1:00:00"],
                 [90061, "25:01:01"], [-5, "00:00"]];
  for (const [secs, want] of cases) assert.equal(formatDuration(secs), want, `${secs}`);
});

test("callLabel names the call inside a sentence", () => {
  const cases = [["", "this call"], [undefined, "this call"], ["a browser call", "this browser call"],
                 ["Zoom", "this Zoom call"], ["A browser call", "this A browser call call"]];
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
