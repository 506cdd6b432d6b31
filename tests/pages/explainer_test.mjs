// The explainer's pure parts: which content and heading each platform gets.
import { test } from "node:test";
import assert from "node:assert/strict";
import { explainerContent, explainerHeading, explainerView } from "../../pages/assets/explainer.js";

test("each platform gets its content; anything unknown gets macOS's", () => {
  const cases = [
    ["macos", "Two permissions, then Brisko can take notes", "macOS will ask you twice.", 2, "Changed your mind?"],
    ["windows", "Before Brisko takes notes", "Brisko listens on this computer", 0, "You can turn the microphone off"],
    ["linux", "Before Brisko takes notes", "Brisko listens on this computer", 0, "No system permission is involved"],
    ["", "Before Brisko takes notes", "macOS will ask you twice.", 2, "Changed your mind?"],
    [undefined, "Before Brisko takes notes", "macOS will ask you twice.", 2, "Changed your mind?"],
    ["toString", "Before Brisko takes notes", "macOS will ask you twice.", 2, "Changed your mind?"],
  ];
  for (const [platform, heading, lead, dialogs, later] of cases) {
    assert.equal(explainerHeading(platform), heading, `${platform}`);
    const content = explainerContent(platform);
    assert.ok(content.lead.startsWith(lead), `${platform}`);
    assert.ok(content.later.startsWith(later), `${platform}`);
    assert.equal(content.entries.filter((e) => e.dialog).length, dialogs, `${platform}`);
    assert.equal(explainerView(platform).split('class="mac-dialog"').length - 1, dialogs, `${platform}`);
  }
});

test("the Linux cards name the monitor source and ask for nothing", () => {
  const [mic, call] = explainerContent("linux").entries;
  assert.deepEqual([mic.title, mic.tag, call.title, call.tag], ["Microphone", "Me", "Call audio", "Them"]);
  assert.match(call.what, /speakers' monitor \(PulseAudio \/ PipeWire\); no permission prompt\.$/);
  const view = explainerView("linux");
  assert.match(view, /1\. Microphone<span class="tag">Me<\/span>/);
  assert.match(view, /speakers&#39; monitor/, "texts are escaped");
  assert.match(view, /id="go" autofocus>Continue</);
});
