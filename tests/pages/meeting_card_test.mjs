// The settings page's meeting notes card as markup: the pill, the buttons, the banners, the
// switches and the select, drawn from one MeetingState.
import { test } from "node:test";
import assert from "node:assert/strict";

const { meetingCard, meetingPill, meetingElapsed, languageArgument, pageMarkup } =
  await import("../../pages/assets/settings.js");

const now = 1_700_000_000_000;
const hourAndMore = now - 3725 * 1000;

function meeting(more = {}) {
  return {
    state: "idle",
    signed_in: true,
    settings: {
      auto_offer: true,
      language: null,
      remind_attendees: true,
      consent: { rule: "recommended", country_name: "", why: "", reminder: "" },
    },
    session: null,
    last: null,
    error: null,
    warning: null,
    interrupted_note: null,
    detection: true,
    ...more,
  };
}

const session = (phase, label = "Zoom") => ({ phase, label, started_at: hourAndMore });
const time = '<span id="meet-time">1:02:05</span>';

test("the pill follows the session, the offer and the offer setting, in that order", () => {
  const cases = [
    ["starting with a label", meeting({ session: session("starting") }), "pill rec", `Starting\u2026 · Zoom · ${time}`],
    ["recording without a label", meeting({ session: session("recording", "") }), "pill rec", `Taking notes · ${time}`],
    ["finishing", meeting({ session: session("finishing") }), "pill rec", `Finishing up · Zoom · ${time}`],
    [
      "an unknown phase reads as taking notes",
      meeting({ session: session("paused") }),
      "pill rec",
      `Taking notes · Zoom · ${time}`,
    ],
    [
      "a session wins over an offer",
      meeting({ state: "offer", session: session("recording") }),
      "pill rec",
      `Taking notes · Zoom · ${time}`,
    ],
    ["offer", meeting({ state: "offer", detection: false }), "pill live", "Call detected"],
    ["offers on and calls spotted", meeting(), "pill live", "Ready for your next call"],
    ["offers on, no spotting", meeting({ detection: false }), "pill", "Off until you start it"],
    ["offers off", meeting({ settings: { auto_offer: false } }), "pill", "Off until you start it"],
    [
      "a label is text",
      meeting({ session: session("recording", "<b>A&B</b>") }),
      "pill rec",
      `Taking notes · &lt;b&gt;A&amp;B&lt;/b&gt; · ${time}`,
    ],
  ];
  for (const [name, state, classes, text] of cases) {
    assert.deepEqual(meetingPill(state, now), [classes, text], name);
    assert.ok(
      meetingCard(state, now).includes(`<span class="${classes}"><span class="dot"></span>${text}</span>`),
      name,
    );
  }
});

test("the elapsed time counts from the start whatever the phase", () => {
  assert.equal(meetingElapsed({ started_at: hourAndMore }, now), "1:02:05");
  assert.equal(meetingElapsed({ started_at: hourAndMore }, now + 1000), "1:02:06");
  assert.equal(meetingElapsed({ started_at: now + 5000 }, now), "00:00", "a start in the future");
  assert.equal(meetingElapsed({ started_at: "soon" }, now), "00:00", "a start that is not a time");
});

// Which of the card's controls the markup holds, and their state.
function controls(html) {
  const has = (id) => html.includes(`id="${id}"`);
  const tag = (id) => html.match(new RegExp(`<[a-z]+ [^>]*id="${id}"[^>]*>`))?.[0] ?? "";
  return {
    start: has("meet-start") ? (tag("meet-start").includes(" disabled") ? "disabled" : "enabled") : "none",
    stop: has("meet-stop"),
    open: has("meet-open"),
    auto:
      /aria-checked="(\w+)"/.exec(tag("meet-auto"))[1] + (tag("meet-auto").includes(" disabled") ? " disabled" : ""),
  };
}

test("the action button and the offer switch follow the snapshot", () => {
  const cases = [
    ["offer", meeting({ state: "offer" }), { start: "enabled", stop: false, open: true, auto: "true" }],
    ["offers on", meeting(), { start: "enabled", stop: false, open: true, auto: "true" }],
    [
      "offers off",
      meeting({ settings: { auto_offer: false } }),
      { start: "enabled", stop: false, open: true, auto: "false" },
    ],
    [
      "no spotting",
      meeting({ detection: false }),
      { start: "enabled", stop: false, open: true, auto: "false disabled" },
    ],
    ["signed out", meeting({ signed_in: false }), { start: "disabled", stop: false, open: true, auto: "true" }],
    ["starting", meeting({ session: session("starting") }), { start: "none", stop: true, open: true, auto: "true" }],
    [
      "recording",
      meeting({ session: session("recording"), settings: { auto_offer: false } }),
      { start: "none", stop: true, open: true, auto: "false" },
    ],
    [
      "finishing",
      meeting({ session: session("finishing") }),
      { start: "enabled", stop: false, open: true, auto: "true" },
    ],
  ];
  for (const [name, state, want] of cases) assert.deepEqual(controls(meetingCard(state, now)), want, name);
});

test("the offer help says when calls cannot be spotted", () => {
  assert.ok(meetingCard(meeting(), now).includes("Brisko asks. It never starts on its own."));
  const off = meetingCard(meeting({ detection: false }), now);
  assert.ok(off.includes("Spotting calls isn't available on this system yet — use “Take notes now”."));
  assert.ok(!off.includes("It never starts on its own."));
});

function banners(html) {
  return [...html.matchAll(/<div class="banner warn"[^>]*>(.*?)<\/div>/gs)].map((m) =>
    m[1].replace(/<svg.*?<\/svg>/, ""),
  );
}

const lines = (text) => `<span style="white-space:pre-line">${text}</span>`;

test("banners show the error, the interrupted note, and the warning only during a session", () => {
  const note = "The notes of the call at 14:05 <couldn't> be recovered.";
  const cases = [
    ["nothing", meeting(), []],
    ["error", meeting({ error: "the sign-in expired" }), ["the sign-in expired"]],
    ["warning without a session", meeting({ warning: "The microphone is quiet." }), []],
    [
      "warning with a session",
      meeting({ warning: "The microphone is quiet.", session: session("recording") }),
      [lines("The microphone is quiet.")],
    ],
    [
      "each stream's news on a line of its own",
      meeting({ warning: "Microphone: dropped\nSystem audio: <stopped>", session: session("recording") }),
      [lines("Microphone: dropped\nSystem audio: &lt;stopped&gt;")],
    ],
    [
      "all three, in order",
      meeting({ error: "e & f", interrupted_note: note, warning: "w", session: session("recording") }),
      [
        "e &amp; f",
        '<span style="flex:1;min-width:0">The notes of the call at 14:05 &lt;couldn&#39;t&gt; be recovered.</span>' +
          '<button type="button" id="meet-note-ok" class="linkish">Got it</button>',
        lines("w"),
      ],
    ],
    ["empty texts", meeting({ error: "", interrupted_note: "", warning: "", session: session("recording") }), []],
  ];
  for (const [name, state, want] of cases) assert.deepEqual(banners(meetingCard(state, now)), want, name);
});

function reminder(html) {
  const help = /<div class="label">Reminder to tell everyone<\/div><div class="help">(.*?)<\/div>/.exec(html)[1];
  const required = /<div class="warnline"><svg.*?<\/svg><span>(.*?)<\/span><\/div>/.exec(html)?.[1] ?? null;
  return { tail: help.slice(help.indexOf("meeting chat.") + "meeting chat.".length), required };
}

test("the reminder ends with the reason, or the country's reminder, and the required line names the country", () => {
  const withConsent = (consent) => meeting({ settings: { auto_offer: true, language: null, consent } });
  const cases = [
    [
      "why",
      { rule: "recommended", why: "In India <people> are told.", country_name: "India", reminder: "r" },
      { tail: " In India &lt;people&gt; are told.", required: null },
    ],
    [
      "country",
      { rule: "recommended", why: "", country_name: "India", reminder: "Let everyone know you're taking notes." },
      { tail: " Based on India: Let everyone know you&#39;re taking notes.", required: null },
    ],
    ["neither", { rule: "recommended", why: "", country_name: "", reminder: "r" }, { tail: "", required: null }],
    [
      "required",
      { rule: "required", why: "", country_name: "Germany", reminder: "Ask first." },
      {
        tail: " Based on Germany: Ask first.",
        required: "Required in Germany: the offer asks “Everyone agreed?” first.",
      },
    ],
    [
      "required without a country",
      { rule: "required", why: "", country_name: "", reminder: "" },
      { tail: "", required: "Required in your country: the offer asks “Everyone agreed?” first." },
    ],
    ["no consent at all", undefined, { tail: "", required: null }],
  ];
  for (const [name, consent, want] of cases)
    assert.deepEqual(reminder(meetingCard(withConsent(consent), now)), want, name);
  const chip = /<span class="chip"[^>]*title="([^"]*)">(.*?)<\/span>/.exec(meetingCard(meeting(), now));
  assert.equal(chip[1], "Required by Brisko in every country");
  assert.equal(chip[2].replace(/<svg.*?<\/svg>/, ""), "Always on");
});

test("the language select marks the snapshot's language, and automatic detection for none", () => {
  const selected = (language) => {
    const html = meetingCard(meeting({ settings: { auto_offer: true, language } }), now);
    const select =
      /<select class="lang" id="meet-lang" aria-label="Language spoken in your calls">(.*?)<\/select>/.exec(html)[1];
    const options = [...select.matchAll(/<option value="([^"]*)"( selected)?>([^<]*)<\/option>/g)];
    assert.equal(options.length, 17);
    return options.filter((o) => o[2]).map((o) => [o[1], o[3]]);
  };
  assert.deepEqual(selected(null), [["", "Detect automatically"]]);
  assert.deepEqual(selected(undefined), [["", "Detect automatically"]]);
  assert.deepEqual(selected("ta"), [["ta", "Tamil"]]);
  assert.deepEqual(selected("hi"), [["hi", "Hindi / Hinglish"]]);
  assert.deepEqual(selected("xx"), [], "an unknown code marks nothing");
  assert.equal(languageArgument(""), null);
  assert.equal(languageArgument("ta"), "ta");
});

test("the last notes line names the call and how long ago it ended", () => {
  const line = (last) => {
    const m =
      /<div class="last-line"><svg.*?<\/svg><span class="grow">(.*?)<\/span><button type="button" id="meet-last" class="linkish">Open<\/button><\/div>/.exec(
        meetingCard(meeting({ last }), now),
      );
    return m ? m[1] : null;
  };
  const realNow = Date.now();
  assert.equal(line(null), null);
  assert.equal(line({ id: "m1", label: "", ended_at: realNow - 2 * 3600 * 1000 }), "Last notes · 2h ago");
  assert.equal(
    line({ id: "m1", label: "<Zoom>", ended_at: realNow - 30 * 1000 }),
    "Last notes · &lt;Zoom&gt; · just now",
  );
  assert.equal(line({ id: "m1", label: "Zoom", ended_at: "later" }), "Last notes · Zoom", "a time that is not one");
});

test("the card sits between the banner and the folders, only once a MeetingState is there", () => {
  const app = {
    status: "connected",
    status_text: "Connected",
    signed_in: true,
    identity: { laptop_enabled: false },
    folders: [],
    grants: [],
    activity: [],
    app_version: "0.1.0",
  };
  const page = pageMarkup(app, meeting(), now);
  const banner = page.indexOf("admin turned off laptop access");
  const card = page.indexOf("Meeting notes</h2>");
  const folders = page.indexOf("Folders your agents can use");
  assert.ok(banner > 0 && banner < card && card < folders, "banner, card, folders");
  assert.ok(!pageMarkup(app, null, now).includes("Meeting notes</h2>"));
  assert.ok(
    !pageMarkup({ ...app, signed_in: false }, meeting(), now).includes("Meeting notes</h2>"),
    "not while signed out",
  );
});
