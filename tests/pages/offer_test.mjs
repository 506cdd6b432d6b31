// The offer card's view: the call's name and badge, and the consent block by rule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { offerView } from "../../pages/assets/offer.js";

const consent = (rule, why) => ({ rule, why, reminder: "Tell them.", notice: "Heads up: <notes>" });

test("the heading and badge name the call", () => {
  const cases = [
    [null, "Take notes for this call?", "#66707c", "\u2022"],
    [{ platform: "meet", label: "a browser call" }, "Take notes for this browser call?", "#188038", "M"],
    [{ platform: "zoom", label: "Zoom" }, "Take notes for this Zoom call?", "#2d8cff", "Z"],
  ];
  for (const [offer, heading, bg, letter] of cases) {
    const view = offerView({ offer, settings: { remind_attendees: true, consent: consent("recommended", "") } });
    assert.ok(view.includes(`id="t">${heading}</h1>`), heading);
    assert.ok(view.includes(`style="background:${bg}">${letter}</span>`), heading);
  }
});

test("the consent block follows the rule and the reminder setting", () => {
  const cases = [
    // rule, why, remind, block class, icon, why line, accept text
    ["required", "", false, "consent required", "alert", false, "Everyone agreed \u2014 take notes"],
    ["required", "The law says so.", true, "consent required", "alert", true, "Everyone agreed \u2014 take notes"],
    ["recommended", "The law says so.", true, "consent", "megaphone", false, "Take notes"],
    ["Required", "x", true, "consent", "megaphone", false, "Take notes"],
    ["recommended", "x", false, null, null, false, "Take notes"],
  ];
  for (const [rule, why, remind, block, icon, hasWhy, accept] of cases) {
    const view = offerView({ offer: null, settings: { remind_attendees: remind, consent: consent(rule, why) } });
    const label = `${rule} ${why} ${remind}`;
    if (block) {
      assert.ok(view.includes(`<div class="${block}"><div class="head">`), label);
      assert.ok(view.includes("<p>\u201cHeads up: &lt;notes&gt;\u201d</p>"), label);
    } else {
      assert.ok(!view.includes('class="consent'), label);
    }
    const alert = view.includes("M12 9v4");
    const megaphone = view.includes("m3 11 18-5v12L3 14v-3z");
    assert.deepEqual([alert, megaphone], [icon === "alert", icon === "megaphone"], label);
    assert.equal(view.includes('<div class="why">'), hasWhy, label);
    assert.ok(view.includes(`id="yes">${accept}</button>`), label);
  }
});
