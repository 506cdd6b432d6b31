// The page runtime outside the program: its tools and its preview answers.
import { test } from "node:test";
import assert from "node:assert/strict";

let instance = 0;
// Each load reads the query afresh, as a page load does.
async function load(search = "") {
  globalThis.location = { search };
  return import(`../../pages/assets/runtime.js?load=${++instance}`);
}

test("timeAgo steps at each unit", async () => {
  const { timeAgo } = await load();
  const cases = [
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86399, "23h ago"],
    [86400, "1d ago"],
    [400 * 86400, "400d ago"],
    [-30, "just now"],
  ];
  for (const [secs, want] of cases) {
    assert.equal(timeAgo(new Date(Date.now() - secs * 1000).toISOString()), want, `${secs} s`);
  }
});

test("escapeHtml replaces each of the five characters once", async () => {
  const { escapeHtml } = await load();
  assert.equal(
    escapeHtml(`<b title="x">Tom & Jerry's</b>`),
    "&lt;b title=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;",
  );
  assert.equal(escapeHtml("&amp;"), "&amp;amp;");
});

test("requireElement fails loudly", async () => {
  const { requireElement } = await load();
  const root = { querySelector: () => null };
  assert.throws(() => requireElement("#none", root), { message: "missing #none" });
});

test("icons are line drawings in the text colour, stop is the one filled", async () => {
  const { icons } = await load();
  assert.equal(Object.keys(icons).length, 19);
  const svg = icons.plus(20);
  assert.match(svg, /^<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor"/);
  assert.match(svg, /aria-hidden="true"/);
  assert.match(icons.check(), /width="16"/);
  assert.match(icons.stop(), /fill="currentColor" stroke="none"/);
});

test("outside the program app_state answers from the samples by query", async () => {
  const cases = [
    ["", "connected", true, 2, 3, 3],
    ["?preview=empty", "connected", true, 0, 0, 0],
    ["?preview=signing-in", "signing_in", false, 2, 3, 3],
    ["?preview=offline", "offline", true, 2, 3, 3],
    ["?preview=whatever", "connected", true, 2, 3, 3],
  ];
  for (const [search, status, signedIn, folders, grants, activity] of cases) {
    const { callCommand, inApp } = await load(search);
    assert.equal(inApp, false);
    const s = await callCommand("app_state");
    assert.deepEqual(
      [s.status, s.signed_in, s.folders.length, s.grants.length, s.activity.length],
      [status, signedIn, folders, grants, activity],
      search,
    );
    if (!signedIn) {
      assert.equal(s.status_text, "Not signed in");
      assert.equal(s.identity, null);
      assert.equal(s.device_id, null);
    }
  }
});

test("any other name answers the app state; meeting_stop answers nothing", async () => {
  const { callCommand } = await load();
  assert.equal((await callCommand("sign_in")).app_version, "0.1.0");
  assert.equal(await callCommand("meeting_stop"), undefined);
});

test("the interrupted-call note goes once dismissed, until the page reloads", async () => {
  let m = await load("?meeting=lost");
  assert.match((await m.callCommand("meeting_state")).interrupted_note, /interrupted at 14:05/);
  assert.equal((await m.callCommand("meeting_dismiss_note")).interrupted_note, null);
  assert.equal((await m.callCommand("meeting_state")).interrupted_note, null);
  m = await load("?meeting=lost");
  assert.notEqual((await m.callCommand("meeting_state")).interrupted_note, null);
});

test("meeting samples follow meeting, rule, app and os", async () => {
  const cases = [
    ["", "idle", "recommended", null, "macos"],
    ["?meeting=recording", "recording", "recommended", null, "macos"],
    ["?meeting=offer-required&app=meet", "offer", "required", "meet", "macos"],
    ["?meeting=offer&rule=required&os=linux", "offer", "required", "zoom", "linux"],
    ["?meeting=explainer", "explainer", "recommended", null, "macos"],
  ];
  for (const [search, state, rule, platform, os] of cases) {
    const { callCommand } = await load(search);
    const s = await callCommand("meeting_state");
    assert.deepEqual(
      [s.state, s.settings.consent.rule, s.offer?.platform ?? null, s.platform],
      [state, rule, platform, os],
      search,
    );
  }
});

test("the command sample ignores the path key", async () => {
  const { callCommand } = await load("?tool=laptop.shell.exec&path=/tmp/x");
  const d = await callCommand("prompt_details");
  assert.equal(d.kind, "shell");
  assert.equal(d.detail, "npm run build -- --prod");
  const file = await (await load("?path=/tmp/x")).callCommand("prompt_details");
  assert.equal(file.detail, "/tmp/x");
});

test("outside the program an event handler never runs", async () => {
  const { onEvent } = await load();
  let ran = false;
  onEvent("state-changed", () => {
    ran = true;
  });
  await new Promise((r) => {
    setImmediate(r);
  });
  assert.equal(ran, false);
});
