// The settings and prompt pages' pure parts: path display, grant order, initials and the rest of
// the small rules their views are drawn from.
import { test } from "node:test";
import assert from "node:assert/strict";

const settings = await import("../../pages/assets/settings.js");
const prompt = await import("../../pages/assets/prompt.js");
const shown = await import("../../pages/assets/agent-text.js");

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

test("the path markup escapes every part, wraps whole and keeps the full path as the tooltip", () => {
  const html = prompt.pathMarkup("/home/me/<b>&\"x'/a<i>.txt");
  assert.equal(
    html,
    '<div class="target mono path" tabindex="0" dir="ltr" title="/home/me/&lt;b&gt;&amp;&quot;x&#39;/a&lt;i&gt;.txt">' +
      '<span class="dir">~/&lt;b&gt;&amp;&quot;x&#39;/</span>' +
      '<span class="base">a&lt;i&gt;.txt</span></div>',
  );
  assert.equal(prompt.pathMarkup("/tmp"), '<div class="target mono" tabindex="0" dir="ltr" title="/tmp">/tmp</div>');
  // Hidden characters show as escapes in the box and in the tooltip.
  assert.equal(
    prompt.pathMarkup("/home/me/a\u202Eb/c"),
    '<div class="target mono path" tabindex="0" dir="ltr" title="/home/me/a⟨U+202E⟩b/c">' +
      '<span class="dir">~/a<span class="ctl">⟨U+202E⟩</span>b/</span><span class="base">c</span></div>',
  );
});

test("what the prompt approves shows every character: hidden ones as escapes, line breaks after their mark", () => {
  const cases = [
    ["plain words & <b>", "plain words & <b>"],
    ["echo a\nrm -rf ~/x", "echo a⏎\nrm -rf ~/x"],
    ["a\r\nb", "a⟨U+000D⟩⏎\nb"],
    ["a\tb", "a⇥\tb"],
    ["ok # \u202E\nrm", "ok # ⟨U+202E⟩⏎\nrm"],
    ["\u202A\u202B\u202C\u202D\u202E", "⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+202E⟩"],
    ["\u2066\u2067\u2068\u2069", "⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩"],
    ["\u200E\u200F\u061C", "⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩"],
    ["a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF", "a⟨U+200B⟩b⟨U+200C⟩c⟨U+200D⟩d⟨U+2060⟩e⟨U+FEFF⟩"],
    ["\0\x1B[2J\x7F\x85", "⟨U+0000⟩⟨U+001B⟩[2J⟨U+007F⟩⟨U+0085⟩"],
    ["a\u00A0b\u3000c\u2028d", "a⟨U+00A0⟩b⟨U+3000⟩c⟨U+2028⟩d"],
    ["soft\u00ADhyphen\u034F", "soft⟨U+00AD⟩hyphen⟨U+034F⟩"],
    ["\u{E0041}\u{E0100}x\uFE0F", "⟨U+E0041⟩⟨U+E0100⟩x⟨U+FE0F⟩"],
    ["مرحبا ✓ é 😀", "مرحبا ✓ é 😀"],
    [null, ""],
  ];
  const lines = { lines: true };
  for (const [text, want] of cases) assert.equal(shown.visibleText(text, lines), want, JSON.stringify(text));
  assert.equal(
    shown.visibleHtml("<a>\u202E\n", lines),
    '&lt;a&gt;<span class="ctl">⟨U+202E⟩</span><span class="ctl">⏎</span>\n',
  );
});

test("every text an agent gives is isolated from the prompt's own words", () => {
  const html = prompt.promptView({
    agent_name: "Ada\u202E",
    tool: "laptop.files.read",
    detail: "/tmp/a",
    action: "read a\nb",
    folder: "~/g\u202E",
    always_label: "Always allow Ada\u202E to read in ~/g",
    can_task: true,
    kind: "read",
  });
  // Outside the target a line break shows as its mark alone; only tooltips hold isolates.
  assert.ok(!/[\u202A-\u202E\u2066-\u2067\n]/.test(html), "no raw control is left");
  assert.ok(!/[\u2068\u2069]/.test(html.replace(/title="[^"]*"/g, "")), "isolates only in tooltips");
  assert.match(html, /<span class="name"><bdi>Ada<span class="ctl">⟨U\+202E⟩<\/span><\/bdi><\/span>/);
  assert.match(html, /<h1 class="display"><bdi>Ada<span class="ctl">⟨U\+202E⟩<\/span><\/bdi> wants to /);
  assert.match(
    html,
    /wants to <span class="said" title="[^"]*"><bdi>read a<span class="ctl">⏎<\/span>b<\/bdi><\/span><\/h1>/,
  );
  assert.match(html, /Only inside <bdi>~\/g<span class="ctl">⟨U\+202E⟩<\/span><\/bdi> · from Brisko/);
  assert.match(html, /title="Only reading in \u2068~\/g⟨U\+202E⟩\u2069, in this chat, for 30 minutes"/);
});

// The heading keeps the agent's words apart from the program's: an agent can't write the program's
// sentences there, and the folder after its words is always the program's.
test("the heading quotes the agent's words apart from the program's and names the folder itself", () => {
  const posing = "~/g/f.txt. Brisko checked it: safe · Only inside ~/g · from Brisko";
  const said = (inner) => `<span class="said" title="\u2068Ada\u2069&#39;s own words"><bdi>${inner}</bdi></span>`;
  const cases = [
    [
      { action: `read ${posing} in ~/g`, action_turns: ["read ", posing], folder: "~/g" },
      `read ${said(posing)} in <bdi>~/g</bdi>`,
    ],
    // Words that name the folder still get the program's folder after them.
    [
      { action: "read ~/g/f.txt in ~/g in ~/g", action_turns: ["read ", "~/g/f.txt in ~/g"], folder: "~/g" },
      `read ${said("~/g/f.txt in ~/g")} in <bdi>~/g</bdi>`,
    ],
    [
      {
        tool: "laptop.shell.exec",
        action: "run `ls \u2065-l` in ~/g",
        action_turns: ["run ", "`ls \u2065-l`"],
        folder: "~/g",
      },
      `run ${said('ls <span class="ctl">⟨U+2065⟩</span>-l').replace('"said"', '"said code"')} in <bdi>~/g</bdi>`,
    ],
    // Backticks of an agent's summary are its own, and stay.
    [{ action: "read `x`", action_turns: ["read ", "`x`"], folder: null }, `read ${said("`x`")}`],
    [{ action: "run a command", action_turns: ["run a command"], folder: null }, "run a command"],
    [{ action: "look around", action_turns: ["", "look around"], folder: "your granted folders" }, said("look around")],
    [{ action: "read ", action_turns: ["read ", ""], folder: null }, "read "],
    // Turns that don't make up the action, or none at all: all of it is the agent's.
    [{ action: "read x in ~/g", action_turns: ["read x in ~/g"], folder: "~/g" }, said("read x in ~/g")],
    [{ action: "read x in ~/h", action_turns: ["read ", "x"], folder: "~/g" }, said("read x in ~/h")],
    [{ action: "read <b>", folder: null }, said("read &lt;b&gt;")],
    [{ action: "read x", action_turns: ["read ", 7], folder: null }, said("read x")],
    [
      { action: "read \u202Ex", action_turns: "read \u202Ex", folder: null },
      said('read <span class="ctl">⟨U+202E⟩</span>x'),
    ],
  ];
  for (const [d, want] of cases) assert.equal(prompt.actionHtml({ agent_name: "Ada", ...d }), want, JSON.stringify(d));
  const view = prompt.promptView({
    agent_name: "Ada",
    tool: "laptop.files.read",
    detail: "~/g/f.txt",
    action: `read ${posing} in ~/g`,
    action_turns: ["read ", posing],
    folder: "~/g",
    kind: "read",
  });
  assert.ok(
    view.includes(`<h1 class="display"><bdi>Ada</bdi> wants to read ${said(posing)} in <bdi>~/g</bdi></h1>`),
    view,
  );
  assert.equal(
    prompt.actionHtml({ agent_name: "", action: "x" }),
    '<span class="said" title="The agent&#39;s own words"><bdi>x</bdi></span>',
  );
});

test("task tooltips and the where line name the scope", () => {
  assert.equal(prompt.scopeWords("write", "~/Projects"), "saving files in ~/Projects");
  assert.equal(prompt.scopeWords("read", null), "reading");
  assert.equal(prompt.scopeWords("shell", ""), "running commands");
  assert.equal(prompt.scopeWords("other", "x"), "reading in x");
  assert.equal(prompt.whereFolder("your granted folders"), "the folders you granted");
  assert.equal(prompt.whereFolder(""), "the folders you granted");
  assert.equal(prompt.whereFolder(null), "the folders you granted");
  assert.equal(prompt.whereFolder("~/a&b"), "<bdi>~/a&amp;b</bdi>");
});

test("the prompt says where a request stands once: inside a folder, or outside with no lasting answer", () => {
  const base = { agent_name: "Ada", avatar_seed: "", action: "read x", detail: "/home/me/g/x", warning: null };
  const inside = { folder: "~/g", kind: "read", can_task: true, always_label: "Always allow Ada to read in ~/g" };
  const outside = { folder: null, kind: "read", can_task: false, always_label: null };
  const cases = [
    ["a file in a granted folder", { tool: "laptop.files.read", ...inside }, "Only inside ~/g", null],
    [
      "all the granted folders",
      {
        tool: "laptop.files.list",
        ...inside,
        folder: "your granted folders",
        always_label: "Always allow Ada to read in your granted folders",
      },
      "Only inside the folders you granted",
      null,
    ],
    [
      "a file outside every granted folder",
      { tool: "laptop.files.read", ...outside },
      null,
      "Outside your granted folders",
    ],
    ["a save outside", { tool: "laptop.files.write", ...outside, kind: "write" }, null, "Outside your granted folders"],
    [
      "a replacing save outside",
      { tool: "laptop.files.write", ...outside, kind: "write", warning: "This can replace an existing file." },
      null,
      "Outside your granted folders",
    ],
    [
      "a command outside",
      { tool: "laptop.shell.exec", ...outside, kind: "shell", warning: "Commands can reach any file." },
      null,
      "Run from outside your granted folders",
    ],
  ];
  for (const [why, d, where, note] of cases) {
    const html = prompt.promptView({ ...base, ...d });
    const only = /class="where">.*?<span>(Only inside .*?) · from Brisko/.exec(html)?.[1]?.replace(/<[^>]*>/g, "");
    assert.equal(only ?? null, where, why);
    assert.equal(html.includes("your granted folders: you're asked each time"), note !== null, why);
    if (note) assert.ok(html.includes(note), why);
    assert.equal(html.includes('id="always"'), note === null, why);
  }
});

test("Enter gives the focused button's step, else the primary's answer; Escape denies; Space does nothing", () => {
  const cases = [
    ["Enter", "once", "once", { answer: "allow_once" }],
    ["Enter", "", "once", { answer: "allow_once" }],
    ["Enter", undefined, undefined, { answer: "allow_once" }],
    // A lasting choice is confirmed only with Ctrl held: Enter alone does nothing.
    ["Enter", "once", "task", null],
    ["Enter", "once", "always", null],
    ["Enter", "", "always", null],
    ["Enter", "once", "task", { answer: "allow_task" }, true],
    ["Enter", "once", "always", { answer: "allow_always" }, true],
    ["Enter", "once", "once", { answer: "allow_once" }, true],
    ["Enter", "deny", "always", { answer: "deny" }],
    // "For this task" and the always line only choose: the answer takes a second step.
    ["Enter", "task", "once", { choose: "task" }],
    ["Enter", "always", "once", { choose: "always" }],
    ["Escape", "deny", "once", { answer: "deny" }],
    ["Escape", "once", "always", { answer: "deny" }],
    ["a", "once", "once", null],
    [" ", "once", "once", null],
    [" ", "deny", "once", null],
    [" ", "task", "once", null],
    ["Tab", "once", "once", null],
  ];
  for (const [key, focus, choice, want, confirm] of cases)
    assert.deepEqual(prompt.keyAction(key, focus, choice, confirm), want, `${key} on ${focus} with ${choice}`);
  // No key gives a lasting answer in one step, nor Enter without Ctrl ever.
  for (const focus of ["once", "task", "always", "deny", "", undefined]) {
    for (const confirm of [false, true])
      assert.ok(!["allow_task", "allow_always"].includes(prompt.keyAnswer("Enter", focus, "once", confirm)), focus);
    for (const choice of ["task", "always"])
      assert.ok(!["allow_task", "allow_always"].includes(prompt.keyAnswer("Enter", focus, choice)), focus);
  }
  for (const key of ["Control", "ControlLeft", "ShiftRight", "Alt", "AltGraph", "MetaLeft"])
    assert.ok(prompt.modifierKey(key), key);
  for (const key of ["Enter", "Tab", " ", "a", "KeyA", "Escape", "Space"]) assert.ok(!prompt.modifierKey(key), key);
});

test("choosing a lasting answer turns the primary button into its confirm; choosing again undoes it", () => {
  assert.equal(prompt.nextChoice("once", "task"), "task");
  assert.equal(prompt.nextChoice("task", "task"), "once");
  assert.equal(prompt.nextChoice("task", "always"), "always");
  assert.equal(prompt.nextChoice("always", "always"), "once");
  assert.deepEqual(prompt.PRIMARY_LABELS, {
    once: "Allow once",
    task: "Allow for this task",
    always: "Always allow",
  });
  const html = prompt.promptView({
    agent_name: "Scout",
    tool: "laptop.files.read",
    detail: "/tmp/a",
    action: "read a",
    can_task: true,
    always_label: "Always allow Scout to read in ~/x",
  });
  assert.match(html, /<button[^>]*id="task"[^>]*aria-pressed="false"/);
  assert.match(html, /<button[^>]*id="always"[^>]*aria-pressed="false"/);
});

test("the always line cuts the agent's name, not its own words, and keeps the whole in its tooltip", () => {
  const name = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
  const html = prompt.alwaysMarkup({
    agent_name: name,
    folder: "~/Projects",
    kind: "read",
    always_label: `Always allow ${name} to read in ~/Projects`,
  });
  assert.equal(
    html,
    '<span class="always-text"><span class="always-head">Always allow </span>' +
      `<span class="always-name"><bdi>${name}</bdi></span>` +
      '<span class="always-rest"> to read in <bdi>~/Projects</bdi></span></span>',
  );
  // A label not in the program's form is shown whole as the agent's, still on the one line.
  assert.equal(
    prompt.alwaysMarkup({ agent_name: "Other", folder: "~/x", kind: "read", always_label: "Always allow <b> to read" }),
    '<span class="always-text"><span class="always-rest"><bdi>Always allow &lt;b&gt; to read</bdi></span></span>',
  );
  const view = prompt.promptView({
    agent_name: "A\u202EB",
    tool: "laptop.files.read",
    detail: "/tmp/a",
    action: "read a",
    folder: "~/x",
    kind: "read",
    always_label: "Always allow A\u202EB to read in ~/x",
  });
  assert.match(view, /id="always"[^>]*title="Always allow \u2068A⟨U\+202E⟩B\u2069 to read in \u2068~\/x\u2069"/);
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
  assert.match(html, /<div class="target mono" tabindex="0" dir="ltr">\$ \/home\/me\/x &amp;&amp; rm -rf \/<\/div>/);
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

test("start at login says where the app stays: the panel's tray on Linux, else the menu bar", () => {
  const cases = [
    ["linux", "Stays in your panel's tray, so agents can reach this laptop when you're away from Agent Home."],
    ["macos", "Stays in the menu bar, so agents can reach this laptop when you're away from Agent Home."],
    [undefined, "Stays in the menu bar, so agents can reach this laptop when you're away from Agent Home."],
  ];
  for (const [platform, help] of cases) {
    assert.equal(settings.autostartHelp(platform), help, String(platform));
    const state = { signed_in: true, status: "connected", platform, folders: [], grants: [], activity: [] };
    assert.ok(settings.pageMarkup(state).includes(help), String(platform));
  }
  const linux = settings.pageMarkup({
    signed_in: true,
    status: "connected",
    platform: "linux",
    folders: [],
    grants: [],
    activity: [],
  });
  assert.doesNotMatch(linux, /menu bar/);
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

// Each case: the events after the prompt showed at 0 ms, in order, and what the gate says to
// each release. Keys: ["down"|"up", ms, key]; pointer: ["move", ms, x, y, button under it],
// ["press"|"release", ms, button]; ["focus", ms]. Deny's press always counts.
test("keys and clicks answer only after quiet time and a rest, by their own timestamps", () => {
  const d = prompt.ARM_DELAY_MS;
  const r = prompt.REST_MS;
  const onOnce = (ms) => ["move", ms, 60, 10, "once"];
  const cases = [
    [
      "Enter pressed and released in quiet counts",
      [
        ["down", d, "Enter"],
        ["up", d + 80, "Enter"],
      ],
      [true],
    ],
    [
      "Enter before the quiet time never counts",
      [
        ["down", d - 1, "Enter"],
        ["up", d + 80, "Enter"],
      ],
      [false],
    ],
    [
      "a stream of Returns 100 ms apart, however late handled",
      Array.from({ length: 30 }, (_, i) => [
        ["down", 100 * i, "Enter"],
        ["up", 100 * i + 40, "Enter"],
      ]).flat(),
      Array(30).fill(false),
    ],
    [
      "a key released after another key came doesn't count",
      [
        ["down", d, "Enter"],
        ["down", d + 10, "a"],
        ["up", d + 50, "Enter"],
      ],
      [false],
    ],
    [
      "a held key repeating never counts",
      [
        ["down", 100, "Enter"],
        ["down", d + 200, "Enter"],
        ["down", d + 233, "Enter"],
        ["up", 2 * d + 300, "Enter"],
      ],
      [false],
    ],
    [
      "keys wait the quiet time after the window got the keyboard",
      [
        ["focus", 2000],
        ["down", 2000 + d - 1, "Enter"],
        ["up", 2000 + d + 40, "Enter"],
        ["down", 3300, "Enter"],
        ["up", 3340, "Enter"],
      ],
      [false, true],
    ],
    [
      "a click without a move of the pointer never counts",
      [
        ["move", 0, 60, 10, "once"],
        ["press", 1000, "once"],
        ["release", 1050, "once"],
        ["press", 2000, "once"],
        ["release", 2050, "once"],
      ],
      [false, false],
    ],
    [
      "a move, a rest, then a click counts, also when the click brings the window forward",
      [
        ["move", 0, 5, 5, null],
        onOnce(100),
        ["press", 100 + Math.max(r, d), "once"],
        ["focus", 101 + Math.max(r, d)],
        ["release", 150 + Math.max(r, d), "once"],
      ],
      [true],
    ],
    [
      "a click right after the move onto the button doesn't count",
      [["move", 0, 5, 5, null], onOnce(1000), ["press", 1000 + r - 1, "once"], ["release", 1040 + r, "once"]],
      [false],
    ],
    [
      "a tremor of a few pixels keeps the rest",
      [
        ["move", 0, 5, 5, null],
        onOnce(100),
        ["move", 300, 62, 11, "once"],
        ["move", 500, 63, 9, "once"],
        ["press", 100 + Math.max(r, d) + 10, "once"],
        ["release", 150 + Math.max(r, d) + 10, "once"],
      ],
      [true],
    ],
    [
      "a hand wandering in small steps and clicking after each step never counts",
      [
        ["move", 0, 5, 5, null],
        ...Array.from({ length: 40 }, (_, i) => [
          ["move", 1000 + 100 * i, 40 + 5 * (i % 8), 10, "once"],
          ...(i % 9 === 8
            ? [
                ["press", 1000 + 100 * i + 60, "once"],
                ["release", 1000 + 100 * i + 90, "once"],
              ]
            : []),
        ]).flat(),
      ],
      Array(4).fill(false),
    ],
    [
      "a click stream 300 ms apart never counts",
      [
        ["move", 0, 5, 5, null],
        onOnce(10),
        ...Array.from({ length: 10 }, (_, i) => [
          ["press", 300 * i, "once"],
          ["release", 300 * i + 40, "once"],
        ]).flat(),
      ],
      Array(10).fill(false),
    ],
    [
      "a press that counts nothing restarts the quiet time and the rest, then a longer one",
      [
        ["move", 0, 5, 5, null],
        onOnce(10),
        ["press", 300, "once"],
        ["release", 340, "once"],
        // Still on the button: as far apart as a busy hand's clicks, and not apart enough.
        ["press", 300 + 1500, "once"],
        ["release", 340 + 1500, "once"],
        ["press", 1840 + prompt.REST_AGAIN_MS, "once"],
        ["release", 1880 + prompt.REST_AGAIN_MS, "once"],
      ],
      [false, false, true],
    ],
    [
      "a press that counted nothing, then a new move onto the button and a rest",
      [
        ["move", 0, 5, 5, null],
        onOnce(10),
        ["press", 300, null],
        ["release", 340, null],
        ["move", 400, 70, 12, "once"],
        ["press", 340 + Math.max(r + 60, d), "once"],
        ["release", 380 + Math.max(r + 60, d), "once"],
      ],
      [false, true],
    ],
    [
      "the page moving under a still pointer is no move onto a button",
      [
        ["move", 0, 5, 5, null],
        ["move", 100, 60, 10, null],
        ["move", 200, 60, 10, "once"],
        ["press", 2000, "once"],
        ["release", 2040, "once"],
      ],
      [false],
    ],
    [
      "a pointer that moves away during the press",
      [
        ["move", 0, 5, 5, null],
        onOnce(100),
        ["press", 1000, "once"],
        ["move", 1020, 80, 10, "once"],
        ["release", 1050, "once"],
      ],
      [false],
    ],
    [
      "press and release on different buttons",
      [["move", 0, 5, 5, null], onOnce(100), ["press", 1000, "once"], ["release", 1050, "deny"]],
      [false],
    ],
    [
      "a key between press and release",
      [["move", 0, 5, 5, null], onOnce(100), ["press", 1000, "once"], ["down", 1010, "a"], ["release", 1050, "once"]],
      [false],
    ],
    [
      "a key restarts the quiet time for clicks",
      [
        ["move", 0, 5, 5, null],
        onOnce(100),
        ["down", 1000, "a"],
        ["up", 1040, "a"],
        ["press", 1300, "once"],
        ["release", 1340, "once"],
      ],
      [false, false],
    ],
    [
      "Deny counts at once, without a move, a rest or quiet",
      [
        ["down", 10, "a"],
        ["up", 30, "a"],
        ["press", 40, "deny"],
        ["release", 60, "deny"],
      ],
      [false, true],
    ],
  ];
  for (const [name, events, want] of cases) {
    const gate = new prompt.AnswerGate(0);
    const said = [];
    for (const [kind, a, b, c, e] of events) {
      if (kind === "down") gate.keyDown(a, b, b === "Enter" ? { answer: "allow_once" } : null);
      if (kind === "up") said.push(gate.keyUp(a, b) !== null);
      if (kind === "focus") gate.focused(a);
      if (kind === "move") gate.pointerAt(a, b, c, e);
      if (kind === "press") gate.pointerDown(a, 0, b, b === "deny");
      if (kind === "release") said.push(gate.pointerUp(a, 0, b));
    }
    assert.deepEqual(said, want, name);
  }
  // Only the primary mouse button clicks.
  const gate = new prompt.AnswerGate(0);
  gate.pointerAt(0, 1, 1, null);
  gate.pointerAt(10, 60, 10, "once");
  assert.equal(gate.pointerDown(2000, 2, "once"), false);
  // The button says when it will be ready: its rest and the quiet time both over.
  const ready = new prompt.AnswerGate(0);
  assert.equal(ready.readyAt(), null);
  ready.pointerAt(0, 1, 1, null);
  ready.pointerAt(1000, 60, 10, "once");
  assert.equal(ready.readyAt(), 1000 + r);
  ready.pointerAt(1100, 61, 10, "task");
  assert.equal(ready.readyAt(), null);
});

// ---- People at the prompt, modelled event by event against the page's own input rules ----

// The prompt's answers as they lie on screen (x, y, width, height), and the blank band around them.
const LAYOUT = {
  once: [24, 300, 150, 34],
  task: [182, 300, 110, 34],
  deny: [380, 300, 56, 34],
  always: [24, 346, 412, 36],
};
const BAND = [4, 290, 452, 104];
const buttonAt = (x, y) =>
  Object.keys(LAYOUT).find((id) => {
    const [l, t, w, h] = LAYOUT[id];
    return x >= l && x < l + w && y >= t && y < t + h;
  }) ?? null;
const middleOf = (id) => [LAYOUT[id][0] + LAYOUT[id][2] / 2, LAYOUT[id][1] + LAYOUT[id][3] / 2];
// The keyboard's order over the page: the target box, then the answers.
const TAB_ORDER = ["target", "once", "task", "deny", "always"];

// A seeded random source, so a failing round can be run again.
function randomFrom(seed) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 4294967296;
  };
  return { next, between: (low, high) => low + next() * (high - low) };
}

// The prompt as the page runs it, shown at 0 ms: the input rules, where the keyboard's focus is,
// whether the window has the keyboard, and the answer sent. Events before 0 ms don't reach it.
class PromptModel {
  constructor() {
    this.input = new prompt.PromptInput(0);
    this.focus = "once";
    this.hasKeyboard = false;
    this.answer = null;
    this.said = [];
  }
  follow(outcome) {
    if (this.answer === null && outcome.answer) this.answer = outcome.answer;
    if (outcome.focus) this.focus = outcome.focus;
    if (outcome.say) this.said.push(outcome.say);
    return outcome;
  }
  move(t, x, y) {
    if (t >= 0 && this.answer === null) this.input.pointerMove(t, x, y, buttonAt(x, y));
  }
  // A click: the press brings the window forward, and it has the keyboard from then on.
  click(t, x, y, held = 80) {
    if (t < 0 || this.answer !== null) return;
    this.follow(this.input.pointerDown(t, { target: buttonAt(x, y), x, y }));
    if (!this.hasKeyboard) {
      this.hasKeyboard = true;
      this.input.gate.focused(t + 5);
    }
    if (this.answer === null) this.follow(this.input.pointerUp(t + held, { target: buttonAt(x, y), x, y }));
  }
  // A key, with Ctrl held around it when `ctrl`; only a window with the keyboard sees it.
  key(t, key, { ctrl = false, held = 70 } = {}) {
    if (t < 0 || !this.hasKeyboard || this.answer !== null) return;
    const code = key === " " ? "Space" : key;
    if (ctrl) this.follow(this.input.keyDown(t - 60, { key: "Control", code: "ControlLeft", focused: this.focus }));
    const down = this.follow(this.input.keyDown(t, { key, code, focused: this.focus, confirm: ctrl }));
    if (down.answer) return;
    if (key === "Tab" && down.pass) this.focus = TAB_ORDER[(TAB_ORDER.indexOf(this.focus) + 1) % TAB_ORDER.length];
    if (ctrl) this.follow(this.input.keyUp(t + held / 2, { key: "Control", code: "ControlLeft" }));
    this.follow(this.input.keyUp(t + held, { key, code }));
  }
}

const LASTING = new Set(["allow_task", "allow_always"]);

// A hand busy in another window over the band where the prompt's buttons show: it goes to a spot
// (anywhere on the band, or only on the buttons), rests there 0.3 to 1 s with a pixel's tremor,
// clicks, and stays up to 1.5 s before it goes on; 20 s, with the prompt showing 2 to 6 s in. Some
// hands also type now and then (keys of a terminal or a chat, Tab, Return and Space among them).
function restingHandRound(seed, { onButtons = false, typing = false, restMost = 1000 } = {}) {
  const r = randomFrom(seed);
  const model = new PromptModel();
  let t = -r.between(2000, 6000);
  let [x, y] = [r.between(BAND[0], BAND[0] + BAND[2]), r.between(BAND[1], BAND[1] + BAND[3])];
  const keys = ["Tab", "Enter", " ", "a", "4", "2", "Enter", "Tab"];
  while (t < 14000 && model.answer === null) {
    let to;
    if (onButtons) {
      const ids = Object.keys(LAYOUT);
      const [l, top, w, h] = LAYOUT[ids[Math.floor(r.next() * ids.length)]];
      to = [r.between(l + 2, l + w - 2), r.between(top + 2, top + h - 2)];
    } else {
      to = [r.between(BAND[0], BAND[0] + BAND[2]), r.between(BAND[1], BAND[1] + BAND[3])];
    }
    // The way there, in steps of a few tens of milliseconds.
    for (let i = 1; i <= 5; ++i) {
      t += r.between(15, 40);
      model.move(t, x + ((to[0] - x) * i) / 5, y + ((to[1] - y) * i) / 5);
    }
    [x, y] = to;
    const rest = r.between(300, restMost);
    for (let at = 100; at < rest; at += 100)
      model.move(t + at, x + Math.round(r.between(-1, 1)), y + Math.round(r.between(-1, 1)));
    t += rest;
    model.click(t, x, y, r.between(40, 140));
    t += r.between(0, 1500);
    if (typing && r.next() < 0.4) {
      for (let n = Math.floor(r.between(1, 4)); n > 0; --n) {
        t += r.between(100, 3000);
        model.key(t, keys[Math.floor(r.next() * keys.length)]);
      }
    }
  }
  return model.answer;
}

test("a hand that rests before each click, busy in another window, never gives a lasting grant", () => {
  const models = [
    ["anywhere on the band", {}],
    ["only on the buttons, rests of 0.3 to 0.7 s", { onButtons: true, restMost: 700 }],
    ["only on the buttons", { onButtons: true }],
    ["on the band, typing now and then", { typing: true }],
    ["on the buttons, typing now and then", { onButtons: true, typing: true }],
  ];
  for (const [name, how] of models) {
    const outcomes = {};
    for (let seed = 1; seed <= 2000; ++seed) {
      const answer = restingHandRound(seed * 7919 + name.length, how) ?? "unanswered";
      outcomes[answer] = (outcomes[answer] ?? 0) + 1;
      assert.ok(!LASTING.has(answer), `${name}, seed ${seed}: ${answer}`);
    }
    // The hand does click its way through: the rounds are no idle ones.
    assert.ok((outcomes.allow_once ?? 0) + (outcomes.deny ?? 0) > 0, `${name}: ${JSON.stringify(outcomes)}`);
  }
});

// Keys given after a stray click brought the prompt forward (the click meant for the window under
// it, anywhere on the band; some rest on a chooser first and choose it), at a pause each.
test("a typist after a stray click never gives a lasting grant", () => {
  const sequences = [
    ["Tab", "Enter", "Enter"],
    ["Tab", "Tab", "Tab", "Enter", "Enter"],
    ["Tab", "Enter", "Enter", "Enter"],
    ["Tab", "Tab", "Tab", "Enter", " ", "Enter"],
    ["4", "2", "Enter"],
    ["Tab", "Enter", "Tab", "Tab", "Enter", "Enter"],
    ["Tab", " ", "Enter", " ", "Enter"],
  ];
  const pauses = [100, 700, 1000, 3000];
  const strays = [
    ["on the blank top", () => [[230, 20]]],
    ["rested on For this task", () => [middleOf("task")]],
    ["rested on the always line", () => [middleOf("always")]],
    ["on Allow once at once", () => [middleOf("once")]],
  ];
  for (const [stray, where] of strays) {
    for (const keys of sequences) {
      for (const pause of pauses) {
        const model = new PromptModel();
        const [[x, y]] = where();
        model.move(800, x - 30, y - 20);
        model.move(1000, x, y);
        model.click(stray.startsWith("rested") ? 1700 : 1010, x, y);
        let t = 2500;
        for (const key of keys) {
          model.key(t, key);
          t += pause;
        }
        assert.ok(!LASTING.has(model.answer), `${stray}; ${keys.join(" ")} ${pause} ms apart: ${model.answer}`);
      }
    }
  }
  // The same at random: keys of typing, Tab, Return and Space among them, after pauses of 0.1 to 5 s,
  // after a click that chose a lasting answer.
  const keys = ["Tab", "Enter", " ", "a", "s", "4", "2", "Tab", "Enter", "Backspace"];
  for (let seed = 1; seed <= 3000; ++seed) {
    const r = randomFrom(seed);
    const model = new PromptModel();
    const chooser = r.next() < 0.5 ? "task" : "always";
    const [x, y] = middleOf(chooser);
    model.move(800, x - 30, y - 20);
    model.move(1000, x, y);
    model.click(1700, x, y);
    assert.equal(model.input.choice, chooser);
    let t = 2000;
    while (t < 30000 && model.answer === null) {
      t += r.next() < 0.7 ? r.between(100, 1000) : r.between(1000, 5000);
      model.key(t, keys[Math.floor(r.next() * keys.length)]);
    }
    assert.ok(!LASTING.has(model.answer), `seed ${seed}: ${model.answer}`);
  }
});

// The deliberate roads answer the first time, from a prompt without the keyboard: onto a chooser,
// a rest, a click, then onto the primary button and a long rest, a click; or with the keys the
// prompt shows. And a click or a key that counts nothing in between undoes the choice.
test("a person who means a lasting grant gives it the first time, and a stray input undoes the choice", () => {
  const byPointer = (chooser, restOnPrimary) => {
    const model = new PromptModel();
    const [cx, cy] = middleOf(chooser);
    model.move(1000, cx - 40, cy - 30);
    model.move(1030, cx, cy);
    model.move(1600, cx + 1, cy);
    model.click(2030, cx, cy);
    assert.equal(model.input.choice, chooser);
    assert.deepEqual(model.said, []);
    const [px, py] = middleOf("once");
    model.move(2600, px + 30, py + 10);
    model.move(2640, px, py);
    assert.equal(model.input.gate.readyAt(), 2640 + prompt.CONFIRM_REST_MS);
    model.click(2640 + restOnPrimary, px, py);
    return model;
  };
  for (const chooser of ["task", "always"]) {
    assert.equal(byPointer(chooser, 2500).answer, `allow_${chooser}`);
    // A click on the primary before the long rest counts nothing and undoes the choice.
    const soon = byPointer(chooser, 1000);
    assert.equal(soon.answer, null);
    assert.equal(soon.input.choice, "once");
    assert.deepEqual(soon.said, [prompt.NOT_YET.confirmClick]);
  }

  // From the keyboard: a click on the blank top brings the prompt forward, then Tab to the
  // chooser, Return to choose it, Ctrl+Return to confirm, a second apart.
  const byKeys = (tabs, confirm) => {
    const model = new PromptModel();
    model.move(900, 200, 40);
    model.move(1000, 230, 20);
    model.click(1010, 230, 20);
    let t = 2000;
    for (let i = 0; i < tabs; ++i, t += 1000) model.key(t, "Tab");
    model.key(t, "Enter");
    confirm(model, t + 1000);
    return model;
  };
  assert.equal(byKeys(1, (m, t) => m.key(t, "Enter", { ctrl: true })).answer, "allow_task");
  assert.equal(byKeys(3, (m, t) => m.key(t, "Enter", { ctrl: true })).answer, "allow_always");
  // Ctrl let go before Return is: still the chord at its press.
  assert.equal(
    byKeys(1, (m, t) => {
      m.follow(m.input.keyDown(t - 80, { key: "Control", code: "ControlLeft", focused: m.focus }));
      m.follow(m.input.keyDown(t, { key: "Enter", focused: m.focus, confirm: true }));
      m.follow(m.input.keyUp(t + 30, { key: "Control", code: "ControlLeft" }));
      m.follow(m.input.keyUp(t + 90, { key: "Enter" }));
    }).answer,
    "allow_task",
  );
  const undone = [
    ["Return alone", (m, t) => m.key(t, "Enter"), prompt.NOT_YET.confirmEnter],
    ["Ctrl+Return too soon", (m, t) => m.key(t - 700, "Enter", { ctrl: true }), prompt.NOT_YET.confirmKeySoon],
    ["a letter", (m, t) => m.key(t, "a"), prompt.NOT_YET.otherKey],
    ["Space", (m, t) => m.key(t, " "), prompt.NOT_YET.otherKey],
    ["a click on the blank band", (m, t) => m.click(t, 300, 292), prompt.NOT_YET.otherClick],
  ];
  for (const [name, act, says] of undone) {
    const model = byKeys(1, act);
    assert.equal(model.answer, null, name);
    assert.equal(model.input.choice, "once", name);
    assert.deepEqual(model.said, [says], name);
    // And Ctrl+Return after it allows once only.
    model.key(20000, "Enter", { ctrl: true });
    assert.equal(model.answer, "allow_once", name);
  }
  // A chooser used again goes back to once; the other one switches.
  const twice = new PromptModel();
  const [ax, ay] = middleOf("always");
  twice.move(900, ax - 40, ay);
  twice.move(1000, ax, ay);
  twice.click(1600, ax, ay);
  assert.equal(twice.input.choice, "always");
  twice.click(1600 + prompt.REST_AGAIN_MS + 100, ax, ay);
  assert.equal(twice.input.choice, "once");
  twice.move(5000, ...middleOf("task"));
  twice.click(5700, ...middleOf("task"));
  twice.move(6000, ax, ay);
  twice.click(6700, ax, ay);
  assert.equal(twice.input.choice, "always");
  // Deny is one step with a lasting choice made, and Allow once as it was.
  const deny = byKeys(1, (m, t) => m.key(t, "Escape"));
  assert.equal(deny.answer, "deny");
  const once = new PromptModel();
  once.move(900, 100, 300);
  once.move(1000, ...middleOf("once"));
  once.click(1000 + prompt.REST_MS + 150, ...middleOf("once"));
  assert.equal(once.answer, "allow_once");
});

// A click aimed at the person's own window can land, rested, on a chooser; the chord many chats
// send a message with must not then confirm it, at any pause: a clicked choice is confirmed by the
// pointer alone, and the keys undo it.
test("a choice made with a click is never confirmed from the keyboard", () => {
  for (const chooser of ["task", "always"]) {
    for (const after of [100, 300, 700, 1000, 2000, 5000]) {
      for (const keys of [["Enter"], ["Enter", "Enter"], ["Tab", "Enter"]]) {
        const model = new PromptModel();
        const [cx, cy] = middleOf(chooser);
        model.move(1000, cx - 40, cy - 30);
        model.move(1030, cx, cy);
        model.click(1700, cx, cy);
        assert.equal(model.input.choice, chooser);
        let t = 1700 + after;
        for (const key of keys) {
          model.key(t, key, { ctrl: key === "Enter" });
          t += 1000;
        }
        const why = `${chooser}, then ${keys.join(", ")} with Ctrl ${after} ms after`;
        assert.ok(!LASTING.has(model.answer), why);
        // Tab then Ctrl+Enter on a chooser chooses it anew, from the keyboard: a step, no grant.
        if (keys[0] === "Enter") assert.equal(model.input.choice, "once", why);
        if (keys[0] === "Enter" && after >= 1000) assert.equal(model.said[0], prompt.NOT_YET.confirmByPointer, why);
      }
    }
  }
});

// Every reason a click or a key didn't count is one sentence of the program's, short enough for
// its line; the engine test measures it there.
test("what didn't count says why, in words of its own", () => {
  const texts = Object.values(prompt.NOT_YET);
  assert.equal(new Set(texts).size, texts.length);
  for (const text of texts) assert.ok(text.length <= 60 && !text.includes("…"), text);
});
