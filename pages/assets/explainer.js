// Shown once before the first notes: what the system will ask for and what happens to the audio.
// The page only answers; the program keeps the start request and closes the window.
import { callCommand, escapeHtml, icons, requireElement } from "./runtime.js";
import { brandMark } from "./avatar.js";

const desktopLead =
  "Brisko listens on this computer only while you take notes. What's said becomes text; the audio is never saved, and no bot joins your call.";

const contents = {
  macos: {
    lead: "macOS will ask you twice. Brisko listens only while you take notes; what's said becomes text, the audio is never saved, and no bot joins your call.",
    entries: [
      {
        icon: "mic",
        title: "Microphone",
        tag: "Me",
        what: "So your own words appear as \u201cMe\u201d in the notes.",
        dialog: {
          q: "\u201cBrisko\u201d would like to access the microphone.",
          d: "Brisko listens to your microphone only while you're taking meeting notes\u2026",
        },
      },
      {
        icon: "speaker",
        title: "System Audio Recording Only",
        tag: "Them",
        what: "So everyone else appears as \u201cThem\u201d. The call's sound only, never your screen.",
        dialog: {
          q: "\u201cBrisko\u201d would like to access system audio recording.",
          d: "Brisko hears the call's sound only while you're taking meeting notes\u2026",
        },
      },
    ],
    later:
      "Changed your mind? System Settings \u203a Privacy & Security \u203a Microphone, and \u203a Screen & System Audio Recording.",
  },
  windows: {
    lead: desktopLead,
    entries: [
      {
        icon: "mic",
        title: "Microphone",
        tag: "Me",
        what:
          "So your own words appear as \u201cMe\u201d. If Windows asks, choose Yes. If notes stay empty, turn on " +
          "Settings \u203a Privacy & security \u203a Microphone \u203a \u201cLet desktop apps access your microphone\u201d.",
      },
      {
        icon: "speaker",
        title: "Call audio",
        tag: "Them",
        what: "So everyone else appears as \u201cThem\u201d. Windows doesn't ask for this one.",
      },
    ],
    later:
      "You can turn the microphone off for desktop apps any time in Settings \u203a Privacy & security \u203a Microphone.",
  },
  linux: {
    lead: desktopLead,
    entries: [
      {
        icon: "mic",
        title: "Microphone",
        tag: "Me",
        what: "So your own words appear as \u201cMe\u201d. Uses your default input in your sound settings.",
      },
      {
        icon: "speaker",
        title: "Call audio",
        tag: "Them",
        what:
          "So everyone else appears as \u201cThem\u201d. Brisko listens to your speakers' monitor (PulseAudio / PipeWire); " +
          "no permission prompt.",
      },
    ],
    later: "No system permission is involved; quit Brisko or press Stop to end listening.",
  },
};

export const assurances = [
  "Only while notes are on: a \u201cTaking notes\u201d pill stays on screen.",
  "Audio is turned into text and thrown away. Nothing is recorded to disk.",
  "Your notes are private to you. Not your admin, not your colleagues.",
];

// "windows" and "linux" have their own content; anything else is taken for macOS.
export function explainerContent(platform) {
  return platform === "windows" || platform === "linux" ? contents[platform] : contents.macos;
}

// Separate from the content: an unknown platform gets macOS's content under the neutral heading.
export function explainerHeading(platform) {
  return platform === "macos" ? "Two permissions, then Brisko can take notes" : "Before Brisko takes notes";
}

function macDialog(dialog) {
  return (
    `<div class="mac-dialog" aria-label="What the macOS prompt looks like">` +
    `<div class="appicon">${brandMark(24)}</div><div class="grow">` +
    `<div class="q">${escapeHtml(dialog.q)}</div><div class="d">${escapeHtml(dialog.d)}</div>` +
    `<div class="btns"><span class="hint">Click Allow ${icons.pointer(12)}</span>` +
    `<span class="mb">Don't Allow</span><span class="mb allow">Allow</span></div></div></div>`
  );
}

function permCard(entry, n) {
  return (
    `<div class="perm"><div class="num">${icons[entry.icon](17)}</div><div class="grow">` +
    `<div class="title">${n}. ${escapeHtml(entry.title)}<span class="tag">${escapeHtml(entry.tag)}</span></div>` +
    `<div class="what">${escapeHtml(entry.what)}</div>` +
    `${entry.dialog ? macDialog(entry.dialog) : ""}</div></div>`
  );
}

export function explainerView(platform) {
  const content = explainerContent(platform);
  return (
    `<div class="explainer"><div class="drag" data-drag-region></div><div class="body">` +
    `<div class="eyebrow">${brandMark(28)}Meeting notes</div>` +
    `<h1 class="display">${escapeHtml(explainerHeading(platform))}</h1>` +
    `<p class="lead">${escapeHtml(content.lead)}</p>` +
    content.entries.map((entry, i) => permCard(entry, i + 1)).join("") +
    `<div class="assure">${assurances.map((a) => `<div>${icons.check(15)}${escapeHtml(a)}</div>`).join("")}</div>` +
    `<p class="later">${escapeHtml(content.later)}</p></div>` +
    `<div class="foot"><button class="btn btn-ghost" id="no">Not now</button>` +
    `<button class="btn btn-primary" id="go" autofocus>Continue</button></div></div>`
  );
}

function start() {
  const app = requireElement("#app");
  // No answered flag: the program takes the first answer and ignores the rest.
  const answer = (go) => callCommand("meeting_explainer_answer", { go }).catch(() => {});
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") answer(false);
  });
  callCommand("meeting_state").then(
    (state) => {
      app.innerHTML = explainerView(state?.platform);
      requireElement("#go", app).addEventListener("click", () => answer(true));
      requireElement("#no", app).addEventListener("click", () => answer(false));
      requireElement("#go", app).focus();
    },
    () => {},
  );
}

if (typeof document !== "undefined") start();
