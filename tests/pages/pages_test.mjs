// The settings and prompt pages' pure parts: path display, grant order, initials and the rest of
// the small rules their views are drawn from.
import { test } from "node:test";
import assert from "node:assert/strict";

const settings = await import("../../pages/assets/settings.js");
const prompt = await import("../../pages/assets/prompt.js");

test("the prompt's path display shortens the home folder and splits off the name", () => {
  const cases = [
    ["/Users/me/Documents/Q3.xlsx", { dir: "~/Documents/", base: "Q3.xlsx" }],
    ["/Users/me", { whole: "~" }],
    ["/home/me/notes.txt", { dir: "~/", base: "notes.txt" }],
    ["C:\\Users\\Me\\Desktop\\a.txt", { dir: "~\\Desktop\\", base: "a.txt" }],
    ["c:\\users\\me\\Desktop\\a.txt", { dir: "~\\Desktop\\", base: "a.txt" }],
    ["/users/me/x", { dir: "/users/me/", base: "x" }],
    ["/HOME/me/x", { dir: "/HOME/me/", base: "x" }],
    ["/tmp", { whole: "/tmp" }],
    ["~/Projects/", { whole: "~/Projects/" }],
    ["/home/meg-old/x", { dir: "~/", base: "x" }],
    ["/homeland/x", { dir: "/homeland/", base: "x" }],
    ["/srv/home/me/x", { dir: "/srv/home/me/", base: "x" }],
    ["notes.txt", { whole: "notes.txt" }],
    ["", { whole: "" }],
    ["/Users/me/a\\b/c", { dir: "~/a\\b/", base: "c" }],
  ];
  for (const [path, want] of cases) assert.deepEqual(prompt.splitPath(path), want, path);
});

test("the path markup escapes every part and keeps the full path as the tooltip", () => {
  const html = prompt.pathMarkup("/home/me/<b>&\"x'/a<i>.txt");
  assert.equal(
    html,
    '<div class="target mono path" title="/home/me/&lt;b&gt;&amp;&quot;x&#39;/a&lt;i&gt;.txt">' +
      '<span class="dir"><bdi dir="ltr">~/&lt;b&gt;&amp;&quot;x&#39;/</bdi></span>' +
      '<span class="base">a&lt;i&gt;.txt</span></div>',
  );
  assert.equal(prompt.pathMarkup("/tmp"), '<div class="target mono" title="/tmp">/tmp</div>');
});

test("task tooltips and the where line name the scope", () => {
  assert.equal(prompt.scopeWords("write", "~/Projects"), "saving files in ~/Projects");
  assert.equal(prompt.scopeWords("read", null), "reading");
  assert.equal(prompt.scopeWords("shell", ""), "running commands");
  assert.equal(prompt.scopeWords("other", "x"), "reading in x");
  assert.equal(prompt.whereFolder("your granted folders"), "the folders you granted");
  assert.equal(prompt.whereFolder(""), "the folders you granted");
  assert.equal(prompt.whereFolder(null), "the folders you granted");
  assert.equal(prompt.whereFolder("~/a&b"), "~/a&amp;b");
});

test("Enter gives the focused answer's button, else allows once; Escape denies; Space answers nothing", () => {
  const cases = [
    ["Enter", "once", "allow_once"],
    ["Enter", "", "allow_once"],
    ["Enter", undefined, "allow_once"],
    ["Enter", "deny", "deny"],
    ["Enter", "task", "allow_task"],
    ["Enter", "always", "allow_always"],
    ["Escape", "deny", "deny"],
    ["Escape", "once", "deny"],
    ["a", "once", null],
    [" ", "once", null],
    [" ", "deny", null],
    [" ", "task", null],
    ["Tab", "once", null],
  ];
  for (const [key, focus, want] of cases) assert.equal(prompt.keyAnswer(key, focus), want, `${key} on ${focus}`);
});

test("a shell request shows the command, never the path form", () => {
  const html = prompt.promptView({
    agent_name: "Scout",
    avatar_seed: "",
    tool: "laptop.shell.exec",
    action: "run `make`",
    detail: "/home/me/x && rm -rf /",
    warning: null,
    folder: null,
    kind: "shell",
    can_task: false,
    always_label: null,
  });
  assert.match(html, /<div class="target mono">\$ \/home\/me\/x &amp;&amp; rm -rf \/<\/div>/);
  assert.doesNotMatch(html, /class="dir"/);
  assert.match(html, /Run from outside your granted folders: you're asked each time\./);
  assert.doesNotMatch(html, /id="task"|id="always"/);
});

test("grants: standing ones first, then by folder, equal folders in snapshot order", () => {
  const grants = [
    { id: "1", scope: "task", folder: "~/b" },
    { id: "2", scope: "always", folder: "~/z" },
    { id: "3", scope: "always", folder: "~/a" },
    { id: "4", scope: "task", folder: "~/a" },
    { id: "5", scope: "always", folder: "~/a" },
    { id: "6", scope: "weird", folder: "~/0" },
  ];
  assert.deepEqual(
    settings.sortGrants(grants).map((g) => g.id),
    ["3", "5", "2", "6", "4", "1"],
  );
  assert.deepEqual(
    grants.map((g) => g.id),
    ["1", "2", "3", "4", "5", "6"],
    "the snapshot is left alone",
  );
  assert.deepEqual(settings.sortGrants(undefined), []);
});

test("initials come from the name, else the e-mail, else a question mark", () => {
  const cases = [
    [{ name: "ada byron king" }, "AB"],
    [{ name: "  Grace\t\n Hopper " }, "GH"],
    [{ name: "", email: "zoe@example.com" }, "Z"],
    [{ name: "Ümit" }, "Ü"],
    [{ name: "😀 smile" }, "😀S"],
    [{}, "?"],
    [null, "?"],
    [{ name: "   " }, "?"],
  ];
  for (const [identity, want] of cases) assert.equal(settings.initials(identity), want, JSON.stringify(identity));
});

test("folder labels in monospace only when they are paths", () => {
  for (const f of ["~/x", "/x", "C:\\x", "z:\\x"]) assert.equal(settings.isPathLike(f), true, f);
  for (const f of ["your granted folders", "C:x", "", null, "1:\\x"])
    assert.equal(settings.isPathLike(f), false, String(f));
});

test("status pills and outcome chips", () => {
  assert.equal(settings.pillClasses("connected"), "pill live");
  assert.equal(settings.pillClasses("offline"), "pill warn");
  assert.equal(settings.pillClasses("connecting"), "pill warn");
  assert.equal(settings.pillClasses("revoked"), "pill");
  assert.deepEqual(settings.outcomeChip("allowed_once"), ["Allowed once", "chip ok"]);
  assert.deepEqual(settings.outcomeChip("allowed_always"), ["Always allowed", "chip ok"]);
  assert.deepEqual(settings.outcomeChip("always"), ["Always", "chip"]);
  assert.deepEqual(settings.outcomeChip("denied"), ["Denied", "chip no"]);
  assert.deepEqual(settings.outcomeChip("failed"), ["Couldn't finish", "chip warn"]);
  assert.deepEqual(settings.outcomeChip("<b>"), ["Couldn't finish", "chip warn"]);
});

test("the view follows signed_in, and revoked always shows the welcome", () => {
  assert.equal(settings.showsMainView({ signed_in: true, status: "connected" }), true);
  assert.equal(settings.showsMainView({ signed_in: true, status: "revoked" }), false);
  assert.equal(settings.showsMainView({ signed_in: false, status: "signing_in" }), false);
  const html = settings.pageMarkup({ signed_in: true, status: "revoked", sign_in_error: null });
  assert.match(html, /This laptop was disconnected/);
});

test("a sign-in without a browser offers its link, kept as text in the field", () => {
  const waiting = settings.welcomeView({ status: "signing_in", sign_in_link: null });
  assert.match(waiting, /Finish signing in in your browser…/);
  assert.doesNotMatch(waiting, /sign-in-link/);
  const html = settings.welcomeView({ status: "signing_in", sign_in_link: 'http://x/a?b=1&c="><i>' });
  assert.match(html, /Brisko couldn't open your browser\./);
  assert.match(html, /value="http:\/\/x\/a\?b=1&amp;c=&quot;&gt;&lt;i&gt;"/);
  assert.match(html, /id="copy-link"/);
  assert.match(html, /id="open-link"/);
  assert.match(html, /id="cancel"/);
  assert.doesNotMatch(html, /Finish signing in/);
});

test("the target shows its end only when scrolled to its last line", () => {
  const cases = [
    // scrollTop, clientHeight, scrollHeight, shows the end
    [0, 64, 64, true],
    [0, 64, 40, true],
    [0, 64, 200, false],
    [134, 64, 200, false], // two pixels short: the last line's bottom is hidden
    [136, 64, 200, true],
    [135.2, 64, 200, true], // a fraction of a pixel short, as scrolling leaves it
  ];
  for (const [top, client, height, want] of cases) {
    assert.equal(prompt.showsEnd(top, client, height), want, `${top} ${client} ${height}`);
  }
});

test("the prompt's cue to scroll names what it shows, and starts hidden", () => {
  const base = { agent_name: "Scout", action: "x", detail: "/tmp/a/b" };
  const shell = prompt.promptView({ ...base, tool: "laptop.shell.exec", detail: "ls && rm -rf ~/x" });
  assert.match(shell, /<div class="read-cue" hidden>Scroll to read the whole command<\/div>/);
  const file = prompt.promptView({ ...base, tool: "laptop.files.read" });
  assert.match(file, /<div class="read-cue" hidden>Scroll to read the whole path<\/div>/);
});

test("a prompt that doesn't fit grows its window, within the screen less a margin", () => {
  const cases = [
    // needed, current, screen height, wanted window height
    [380, 380, 1080, null],
    [300, 380, 1080, null],
    [380.2, 380, 1080, 381],
    [520, 380, 1080, 520],
    [2000, 380, 1080, 1080 - prompt.SCREEN_MARGIN_PX],
    [2000, 380, 400, null], // the screen has no more room than the window has now
    [520, 380, 0, 520], // no screen size known
  ];
  for (const [needed, current, screen, want] of cases) {
    assert.equal(prompt.grownHeight(needed, current, screen), want, `${needed} ${current} ${screen}`);
  }
});

test("a failed command's error shows in the card of the control that ran it", () => {
  const cases = [
    ["add_folder", "folders"],
    ["remove_folder", "folders"],
    ["revoke_grant", "grants"],
    ["set_allow_shell", "switches"],
    ["set_autostart", "switches"],
    ["sign_out", "footer"],
    ["sign_in", "top"],
    ["anything else", "top"],
  ];
  for (const [command, place] of cases) assert.equal(settings.errorPlace(command), place, command);
  const state = {
    signed_in: true,
    status: "connected",
    status_text: "Connected",
    folders: [],
    grants: [],
    activity: [],
    sign_in_error: "pick a folder, not a file",
  };
  const html = settings.pageMarkup(state, null, 0, "folders");
  const folders = html.slice(html.indexOf("Folders your agents can use"), html.indexOf("What agents may do"));
  assert.ok(folders.includes("pick a folder, not a file"));
  assert.equal(html.split('role="alert"').length, 2, "the error shows once");
});

test("the Allow once button carries its Enter hint", () => {
  const html = prompt.promptView({
    agent_name: "Scout",
    tool: "laptop.files.read",
    detail: "/tmp/a",
    action: "read a",
  });
  assert.match(html, /<button[^>]*id="once"[^>]*>Allow once<kbd>↵<\/kbd><\/button>/);
});
