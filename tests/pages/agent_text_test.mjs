// An agent's text as every page shows it, against the table of cases the program's own copy (for
// the tray) is checked against too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const shown = await import("../../pages/assets/agent-text.js");
const cases = JSON.parse(readFileSync(new URL("../base/agent_text_cases.json", import.meta.url), "utf8"));

const entities = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'" };
// The text the markup draws: tags dropped, entities read.
const drawn = (html) => html.replace(/<[^>]*>/g, "").replace(/&(?:amp|lt|gt|quot|#39);/g, (e) => entities[e]);

test("every character an agent gives shows, as the table of cases says", () => {
  for (const { why, text, shown: want } of cases) {
    assert.equal(shown.visibleText(text), want, why);
    assert.equal(drawn(shown.visibleHtml(text)), want, why);
    assert.equal(shown.agentPlain(text), `\u2068${want}\u2069`, why);
    assert.equal(drawn(shown.agentHtml(text)), want, why);
  }
});

test("escapes and marks are set apart from the text's own characters, and the text is isolated", () => {
  assert.equal(
    shown.agentHtml("<a>\u202E\n\t\u0301"),
    '<bdi>&lt;a&gt;<span class="ctl">⟨U+202E⟩</span><span class="ctl">⏎</span><span class="ctl">⇥</span>' +
      '<span class="ctl">⟨U+0301⟩</span></bdi>',
  );
  assert.equal(shown.visibleText(null), "");
  assert.equal(shown.visibleText(undefined), "");
  assert.equal(shown.visibleText(42), "42");
});

test("where the lines of a text matter, a line break and a tab follow their marks", () => {
  const lineCases = [
    ["echo a\nrm -rf ~/x", "echo a⏎\nrm -rf ~/x"],
    ["a\r\nb", "a⟨U+000D⟩⏎\nb"],
    ["a\tb", "a⇥\tb"],
    ["ok # \u202E\nrm", "ok # ⟨U+202E⟩⏎\nrm"],
  ];
  for (const [text, want] of lineCases) {
    assert.equal(shown.visibleText(text, { lines: true }), want, JSON.stringify(text));
    assert.equal(drawn(shown.visibleHtml(text, { lines: true })), want, JSON.stringify(text));
  }
});

test("a sentence isolates each agent text in the page's words, or is none when the words differ", () => {
  assert.equal(
    shown.sentenceHtml("Always allow Ada\u202E to read in ~/g", ["Always allow ", "Ada\u202E", " to read in ", "~/g"]),
    'Always allow <bdi>Ada<span class="ctl">⟨U+202E⟩</span></bdi> to read in <bdi>~/g</bdi>',
  );
  assert.equal(shown.sentenceHtml("Always <allow> x", ["Always <allow> ", "x"]), "Always &lt;allow&gt; <bdi>x</bdi>");
  assert.equal(shown.sentenceHtml("Always allow Bo to read", ["Always allow ", "Ada", " to read"]), null);
});

test("the prompt's always line isolates the name and the folder, and a line break reads alike everywhere", async () => {
  const prompt = await import("../../pages/assets/prompt.js");
  const details = {
    agent_name: "Ada\nBot",
    tool: "laptop.files.read",
    detail: "/tmp/a",
    action: "read a in ~/g",
    action_turns: ["read ", "a"],
    folder: "~/g",
    always_label: "Always allow Ada\nBot to read in ~/g",
    can_task: true,
    kind: "read",
  };
  const name = '<bdi>Ada<span class="ctl">⏎</span>Bot</bdi>';
  const line = (rest) =>
    '<span class="always-text"><span class="always-head">Always allow </span>' +
    `<span class="always-name">${name}</span><span class="always-rest">${rest}</span></span>`;
  assert.equal(prompt.alwaysMarkup(details), line(" to read in <bdi>~/g</bdi>"));
  assert.equal(prompt.alwaysTitle(details), "Always allow \u2068Ada⏎Bot\u2069 to read in \u2068~/g\u2069");
  const html = prompt.promptView(details);
  assert.ok(!html.includes("\n"), "no line break outside the target");
  assert.ok(html.includes(`<span class="name">${name}</span>`));
  assert.ok(
    html.includes(
      `<h1 class="display">${name} wants to read <span class="said" title="\u2068Ada⏎Bot\u2069&#39;s own words">` +
        "<bdi>a</bdi></span> in <bdi>~/g</bdi></h1>",
    ),
    html,
  );
  assert.ok(html.includes(line(" to read in <bdi>~/g</bdi>")));
  // A label the program didn't write in its form is the agent's as a whole.
  const other = { ...details, kind: "write", always_label: "Always allow Ada\nBot to read in ~/g" };
  assert.equal(
    prompt.alwaysMarkup(other),
    '<span class="always-text"><span class="always-rest"><bdi>Always allow Ada<span class="ctl">⏎</span>Bot to read in ~/g</bdi></span></span>',
  );
  const shell = { ...details, kind: "shell", always_label: "Always allow Ada\nBot to run commands in ~/g" };
  assert.equal(prompt.alwaysMarkup(shell), line(" to run commands in <bdi>~/g</bdi>"));
});

test("the notice pill isolates the agent's name and its words; the program's own notices stay its words", async () => {
  const notice = await import("../../pages/assets/notice.js");
  const agent = notice.noticeMarkup({
    agent_name: "Ada\u202E",
    avatar_seed: "s",
    text: "Ada\u202E is reading keep\u2065me",
  });
  assert.ok(
    agent.includes(
      '<div class="line1"><bdi>Ada<span class="ctl">⟨U+202E⟩</span></bdi> is ' +
        '<bdi>reading keep<span class="ctl">⟨U+2065⟩</span>me</bdi></div>',
    ),
    agent,
  );
  assert.equal(notice.agentNoticeHtml("Ada", "Reading <x>"), "<bdi>Reading &lt;x&gt;</bdi>");
  assert.equal(notice.agentNoticeHtml("", " is x"), "<bdi> is x</bdi>");
  const brand = notice.noticeMarkup({
    agent_name: "Brisko",
    avatar_seed: "brisko",
    text: "Notes saved & sent",
    own: true,
  });
  assert.ok(brand.includes('<div class="line1">Notes saved &amp; sent</div>'), brand);
});

// Only the program says a notice is its own; an agent that takes the program's seed, name or id
// (the seed falls back on the id) is drawn as any agent, its words shown exactly.
test("an agent's notice never carries the program's mark, whatever its seed or name", async () => {
  const notice = await import("../../pages/assets/notice.js");
  const { brandMark } = await import("../../pages/assets/avatar.js");
  const mark = brandMark(34);
  const requests = [
    { agent_name: "Ada", avatar_seed: "brisko", text: "Ada is notes are \u202Eydaer" },
    { agent_name: "Brisko", avatar_seed: "brisko", text: "Notes are ready\u2065 hidden" },
    { agent_name: "Brisko", avatar_seed: "brisko", text: "Brisko is done", own: "true" },
    { agent_name: "Brisko", avatar_seed: "brisko", text: "x", own: 1 },
    { agent_name: "brisko", avatar_seed: "", text: "brisko is reading \u202Ex" },
  ];
  for (const details of requests) {
    const html = notice.noticeMarkup(details);
    assert.ok(!html.includes(mark), JSON.stringify(details));
    assert.ok(!html.includes("Meeting notes"), JSON.stringify(details));
    assert.ok(html.includes("On this laptop · Brisko"), JSON.stringify(details));
    assert.ok(html.includes('class="av"') && html.includes(' data-hue="'), JSON.stringify(details));
    assert.ok(!/[\u202E\u2065]/.test(html), JSON.stringify(details));
    if (/[\u202E\u2065]/.test(details.text)) assert.ok(html.includes('<span class="ctl">⟨U+'), JSON.stringify(details));
  }
  const own = notice.noticeMarkup({ agent_name: "Brisko", avatar_seed: "brisko", text: "Notes", own: true });
  assert.ok(own.includes(mark) && own.includes("Meeting notes · Brisko") && !own.includes("data-hue"), own);
});

test("the settings lists show each agent's name, folder and words exactly and isolated", async () => {
  const settings = await import("../../pages/assets/settings.js");
  const state = {
    status: "connected",
    status_text: "Connected",
    signed_in: true,
    identity: { name: "Sam", email: "s@example.com", laptop_enabled: true, device_name: "d" },
    folders: [{ path: "/home/s/a\u202Eb", display: "~/a\u202Eb", name: "a\u202Eb", missing: false }],
    grants: [
      { id: "g1", scope: "always", agent_name: "Ada\u202E\n", avatar_seed: "", folder: "~/g\tx", kind: "read" },
      { id: "g2", scope: "task", agent_name: "Bo", folder: "your granted folders", kind: "write", minutes_left: 3 },
    ],
    activity: [
      {
        agent_name: "Ada\u202E",
        avatar_seed: "",
        text: "Read keep\u2065me",
        outcome: "denied",
        at: new Date().toISOString(),
      },
    ],
  };
  const html = settings.pageMarkup(state);
  const ada = '<bdi>Ada<span class="ctl">⟨U+202E⟩</span><span class="ctl">⏎</span></bdi>';
  assert.ok(
    html.includes(`<div class="name split"><span class="agent">${ada}</span><span class="own"> · Read</span></div>`),
    "grant name",
  );
  assert.ok(
    html.includes(
      '<span class="agent"><span class="mono"><bdi>~/g<span class="ctl">⇥</span>x</bdi></span></span>' +
        '<span class="own">\u00a0·\u00a0Always</span>',
    ),
  );
  assert.ok(html.includes('aria-label="Remove: \u2068Ada⟨U+202E⟩⏎\u2069, read in \u2068~/g⇥x\u2069"'));
  assert.ok(
    html.includes(
      '<div class="path split"><span class="agent">your granted folders</span>' +
        '<span class="own">\u00a0·\u00a0this task, 3 min left</span></div>',
    ),
  );
  assert.ok(html.includes('aria-label="Remove: \u2068Bo\u2069, save files in your granted folders"'));
  assert.ok(
    html.includes(
      '<b><bdi>Ada<span class="ctl">⟨U+202E⟩</span></bdi></b> <span class="muted"><bdi>Read keep' +
        '<span class="ctl">⟨U+2065⟩</span>me</bdi></span>',
    ),
    "activity",
  );
  assert.ok(html.includes('<div class="name"><bdi>a<span class="ctl">⟨U+202E⟩</span>b</bdi></div>'), "folder");
  // The folder's path goes back to the program as it is, in its button's data.
  assert.ok(!/[\u202A-\u202E\u2065\n\t]/.test(html.replace(/data-remove="[^"]*"/g, "")), "no raw control is left");
});
