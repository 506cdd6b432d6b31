// The page runtime: the one road from a local page to the program (callCommand, onEvent) and the
// pages' shared tools. Outside the program (a page opened in a browser) it answers from samples.

const bridge = typeof window !== "undefined" ? window.__BRISKO_BRIDGE__ : undefined;

export const inApp = Boolean(bridge);

const query = new URLSearchParams(typeof location !== "undefined" ? location.search : "");
let previewNoteDismissed = false;

// The bridge's own pieces, for the few pages that manage their own window (the offer page sets
// its height). Absent outside the program.
export const framework = inApp
  ? {
      invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
      listen: (event, handler) => bridge.listen(event, handler),
      once: (event, handler) => bridge.once(event, handler),
      setWindowSize: (width, height) => bridge.invoke("shell:set_size", { width, height }),
      startDragging: () => bridge.invoke("shell:start_dragging", {}),
    }
  : null;

// The attribute that marks a strip as a window drag region. Pressing on such a strip moves the
// window; controls inside it keep their clicks. Bound here once, as the framework would, so no
// page carries its own copy.
export const dragAttr = "data-drag-region";

if (inApp && typeof document !== "undefined") {
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target : null;
    if (!target?.closest(`[${dragAttr}]`) || target.closest("button, a, input, select")) return;
    framework.startDragging().catch(() => {});
  });
}

export function callCommand(name, args) {
  if (inApp) return bridge.invoke(name, args ?? {});
  return Promise.resolve(previewAnswer(name));
}

export function onEvent(name, handler) {
  if (!inApp) return;
  // A page listens for its whole life; a refused registration is not reported.
  bridge.listen(name, (payload) => handler(payload)).catch(() => {});
}

export function requireElement(selector, root = document) {
  const el = root.querySelector(selector);
  if (!el) throw new Error(`missing ${selector}`);
  return el;
}

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => entities[c]);
}

export function timeAgo(time) {
  const s = Math.max(0, Math.floor((Date.now() - new Date(time).getTime()) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

// ---- icons: line drawings on a 24 x 24 grid in the text colour ----

export function iconSvg(shapes, size = 16, filled = false) {
  const paint = filled ? 'fill="currentColor" stroke="none"' : 'fill="none" stroke="currentColor"';
  return (
    `<svg width="${size}" height="${size}" viewBox="0 0 24 24" ${paint} stroke-width="1.75" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${shapes}</svg>`
  );
}

const p = (...ds) => ds.map((d) => `<path d="${d}"/>`).join("");
const folderPath =
  "M4 20h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z";
const shapes = {
  folder: p(folderPath),
  folderAlert: p(folderPath, "M12 10v3", "M12 16h.01"),
  plus: p("M5 12h14", "M12 5v14"),
  x: p("M18 6 6 18", "m6 6 12 12"),
  check: p("M20 6 9 17l-5-5"),
  terminal: p("m4 17 6-6-6-6", "M12 19h8"),
  alert: p("m21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3", "M12 9v4", "M12 17h.01"),
  shield: p(
    "M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z",
    "m9 12 2 2 4-4",
  ),
  eye:
    p("M2.06 12.35a1 1 0 0 1 0-.7 10.75 10.75 0 0 1 19.88 0 1 1 0 0 1 0 .7 10.75 10.75 0 0 1-19.88 0") +
    '<circle cx="12" cy="12" r="3"/>',
  external: p("M15 3h6v6", "M10 14 21 3", "M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"),
  mic: p("M12 19v3", "M19 10v2a7 7 0 0 1-14 0v-2") + '<rect x="9" y="2" width="6" height="13" rx="3"/>',
  speaker: p(
    "M11 4.7a.7.7 0 0 0-1.2-.5L6.4 7.6A1.4 1.4 0 0 1 5.4 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.4a1.4 1.4 0 0 1 1 .4l3.4 3.4a.7.7 0 0 0 1.2-.5z",
    "M16 9a5 5 0 0 1 0 6",
    "M19.4 18.4a9 9 0 0 0 0-12.8",
  ),
  copy:
    '<rect x="8" y="8" width="14" height="14" rx="2"/>' + p("M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2"),
  stop: '<rect x="6" y="6" width="12" height="12" rx="2.5"/>',
  megaphone: p("m3 11 18-5v12L3 14v-3z", "M11.6 16.8a3 3 0 1 1-5.8-1.6"),
  lock: '<rect x="3" y="11" width="18" height="11" rx="2"/>' + p("M7 11V7a5 5 0 0 1 10 0v4"),
  notes: p(
    "M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7Z",
    "M14 2v4a2 2 0 0 0 2 2h4",
    "M10 9H8",
    "M16 13H8",
    "M16 17H8",
  ),
  pointer: p("M5 12h14", "m12 5 7 7-7 7"),
  laptop: p(
    "M20 16V7a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v9m16 0H4m16 0 1.28 2.55a1 1 0 0 1-.9 1.45H3.62a1 1 0 0 1-.9-1.45L4 16",
    "M10 19h4",
  ),
};

export const icons = Object.fromEntries(
  Object.entries(shapes).map(([name, s]) => [name, (size = 16) => iconSvg(s, size, name === "stop")]),
);

// ---- preview mode ----

const sampleHome = "/home/sam";
const sampleDevice = "Sam's laptop";
const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();

function previewAppState() {
  const mode = query.get("preview") ?? "connected";
  const status = { "signed-out": "signed_out", "signing-in": "signing_in", offline: "offline" }[mode] ?? "connected";
  const signedIn = status !== "signed_out" && status !== "signing_in";
  const empty = mode === "empty";
  const statusText =
    status === "connected"
      ? `Connected · ${sampleDevice}`
      : status === "offline"
        ? "Offline · reconnecting"
        : "Not signed in";
  const folder = (rest, name) => ({ path: `${sampleHome}/${rest}`, display: `~/${rest}`, name, missing: false });
  return {
    status,
    status_text: statusText,
    signed_in: signedIn,
    identity: signedIn
      ? {
          person_id: "p-1",
          name: "Sam Rivera",
          email: "sam@example.com",
          organisation: "Example Co",
          laptop_enabled: true,
          device_name: sampleDevice,
        }
      : null,
    device_id: signedIn ? "6f1e2c4a-9b7d-4e21-8a3f-5c6d7e8f9a0b" : null,
    folders: empty ? [] : [folder("Documents/Finance", "Finance"), folder("Projects/launch", "launch")],
    allow_shell: false,
    autostart: true,
    grants: empty
      ? []
      : [
          {
            id: "g1",
            scope: "always",
            agent_name: "Scout",
            avatar_seed: "pebble-spruce-dots-antenna",
            folder: "~/Documents/Finance",
            kind: "read",
            minutes_left: null,
          },
          {
            id: "g2",
            scope: "always",
            agent_name: "Ledger",
            avatar_seed: "squircle-apricot-ovals-none",
            folder: "your granted folders",
            kind: "read",
            minutes_left: null,
          },
          {
            id: "g3",
            scope: "task",
            agent_name: "Scout",
            avatar_seed: "pebble-spruce-dots-antenna",
            folder: "~/Projects/launch",
            kind: "shell",
            minutes_left: 24,
          },
        ],
    activity: empty
      ? []
      : [
          {
            agent_name: "Scout",
            avatar_seed: "pebble-spruce-dots-antenna",
            text: "Read Q3.xlsx",
            outcome: "allowed_once",
            at: minutesAgo(2),
          },
          {
            agent_name: "Ledger",
            avatar_seed: "squircle-apricot-ovals-none",
            text: "Searched for “invoice”",
            outcome: "always",
            at: minutesAgo(18),
          },
          {
            agent_name: "Scout",
            avatar_seed: "pebble-spruce-dots-antenna",
            text: "Ran `rm -rf build`",
            outcome: "denied",
            at: minutesAgo(64),
          },
        ],
    busy: false,
    app_version: "0.1.0",
    server: "api.brisko.example",
    platform: "macos",
    sign_in_error: null,
  };
}

function previewMeetingState() {
  const meeting = query.get("meeting") ?? "idle";
  const isOffer = meeting.startsWith("offer");
  const recording = meeting === "recording" || meeting === "finishing";
  const state = recording ? "recording" : isOffer ? "offer" : meeting === "explainer" ? "explainer" : "idle";
  const required = meeting === "offer-required" || query.get("rule") === "required";
  const consent = required
    ? {
        country: "DE",
        country_name: "Germany",
        rule: "required",
        reminder: "Everyone on the call must agree before you take notes.",
        notice:
          "Heads up: I'm using Brisko to take notes on this call. The audio isn't recorded or kept. Is everyone OK with that?",
        why: "In Germany, recording or transcribing a conversation needs everyone's agreement.",
      }
    : {
        country: "IN",
        country_name: "India",
        rule: "recommended",
        reminder: "Let everyone know you're taking notes.",
        notice: "Heads up: I'm using Brisko to take notes on this call. The audio isn't recorded or kept.",
        why: "In India, people should be told before notes are taken (DPDP Act).",
      };
  const meet = query.get("app") === "meet";
  const now = Date.now();
  return {
    state,
    signed_in: true,
    settings: { auto_offer: true, language: null, remind_attendees: true, provider: "openrouter", consent },
    offer: isOffer
      ? meet
        ? { platform: "meet", label: "a browser call" }
        : { platform: "zoom", label: "Zoom" }
      : null,
    session: recording
      ? {
          meeting_id: "0b8e2f5a-3c1d-4e6f-9a7b-2d4c6e8f0a1b",
          platform: "zoom",
          label: "Zoom",
          started_at: now - 252000,
          elapsed_secs: 252,
          mode: "chunks",
          pending: 0,
          sent: 9,
          phase: meeting === "finishing" ? "finishing" : "recording",
          mic_only: false,
        }
      : null,
    last:
      meeting === "idle"
        ? { id: "5d7f9b1c-2e4a-4c6e-8f0a-1b3d5f7a9c2e", label: "Zoom", ended_at: now - 3600000 }
        : null,
    warning: null,
    error: null,
    levels: { me: 0.35, them: 0.6, me_speaking: false, them_speaking: true },
    explainer_seen: meeting !== "explainer",
    platform: query.get("os") ?? "macos",
    detection: true,
    interrupted_note:
      meeting === "lost" && !previewNoteDismissed
        ? "The notes for the call that was interrupted at 14:05 couldn't be recovered; the audio was deleted."
        : null,
  };
}

function previewPromptDetails() {
  const tool = query.get("tool") ?? "laptop.files.read";
  const base = {
    request_id: "preview",
    agent_id: "a",
    agent_name: "Scout",
    avatar_seed: "pebble-spruce-dots-antenna",
    tool,
  };
  if (tool === "laptop.shell.exec") {
    const command = "npm run build -- --prod";
    return {
      ...base,
      action: `run \`${command}\` in ~/Projects/launch`,
      action_turns: ["run ", `\`${command}\``],
      detail: command,
      warning: "Commands can reach any file your account can, not just granted folders.",
      folder: "~/Projects/launch",
      kind: "shell",
      can_task: true,
      always_label: null,
    };
  }
  return {
    ...base,
    action: "read Q3.xlsx in ~/Documents/Finance",
    action_turns: ["read ", "Q3.xlsx"],
    detail: query.get("path") ?? "~/Documents/Finance/Q3.xlsx",
    warning: null,
    folder: "~/Documents/Finance",
    kind: "read",
    can_task: true,
    always_label: "Always allow Scout to read in ~/Documents/Finance",
  };
}

function previewAnswer(name) {
  switch (name) {
    case "app_state":
      return previewAppState();
    case "prompt_details":
      return previewPromptDetails();
    case "notice_details":
      return { agent_name: "Scout", avatar_seed: "pebble-spruce-dots-antenna", text: "Scout is reading Q3.xlsx" };
    case "meeting_dismiss_note":
      previewNoteDismissed = true;
      return previewMeetingState();
    case "meeting_state":
    case "meeting_start":
    case "meeting_set_auto_offer":
    case "meeting_set_language":
      return previewMeetingState();
    case "meeting_stop":
    case "meeting_offer_answer":
    case "meeting_explainer_answer":
    case "meeting_open":
      return undefined;
    default:
      return previewAppState();
  }
}
