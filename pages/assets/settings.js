// The settings page: sign-in, meeting notes, the folders agents may use, the standing grants, the
// two switches and the recent activity. It keeps the last snapshots and redraws the whole view from
// them on every change.
import { callCommand, onEvent, requireElement, escapeHtml, icons, timeAgo, dragAttr } from "./runtime.js";
import { avatarSvg, brandMark } from "./avatar.js";
import { formatDuration, transcriptionLanguages } from "./meeting.js";
import { agentHtml, agentPlain } from "./agent-text.js";

// ---- pure helpers (tested in Node) ----

export const kindLabels = { read: "Read", write: "Save files", shell: "Run commands" };

export function kindLabel(kind) {
  return kindLabels[kind] ?? String(kind ?? "");
}

// The outcomes the program writes; anything unknown reads as a failure rather than as a success.
const outcomes = {
  allowed_once: ["Allowed once", "chip ok"],
  allowed_task: ["For this task", "chip ok"],
  allowed_always: ["Always allowed", "chip ok"],
  always: ["Always", "chip"],
  denied: ["Denied", "chip no"],
};

export function outcomeChip(outcome) {
  return outcomes[outcome] ?? ["Couldn't finish", "chip warn"];
}

export function pillClasses(status) {
  if (status === "connected") return "pill live";
  if (status === "offline" || status === "connecting") return "pill warn";
  return "pill";
}

// Standing grants first, then by folder; Array.prototype.sort is stable, so equal folders keep the
// snapshot's order.
export function sortGrants(grants) {
  const rank = (g) => (g.scope === "always" ? 0 : 1);
  return [...(grants ?? [])].sort(
    (a, b) => rank(a) - rank(b) || String(a.folder ?? "").localeCompare(String(b.folder ?? "")),
  );
}

export function isPathLike(folder) {
  return /^(?:[~/]|[A-Za-z]:\\)/.test(String(folder ?? ""));
}

export function initials(identity) {
  const source = identity?.name || identity?.email || "?";
  const pieces = String(source)
    .split(/\s+/)
    .filter((p) => p !== "");
  // Whole code points, so a name that starts with an emoji or a rare script keeps its character.
  const firsts = pieces.map((p) => Array.from(p)[0]).join("");
  return Array.from(firsts).slice(0, 2).join("").toUpperCase() || "?";
}

// Where the main view shows a failed command's error: in the card whose control the person just
// used, so the text is where they are looking. Errors of anything else show under the header.
const errorPlaces = {
  add_folder: "folders",
  remove_folder: "folders",
  revoke_grant: "grants",
  set_allow_shell: "switches",
  set_autostart: "switches",
  sign_out: "footer",
};

export function errorPlace(command) {
  return errorPlaces[command] ?? "top";
}

export function showsMainView(state) {
  return state?.signed_in === true && state?.status !== "revoked";
}

// ---- markup ----

function pill(state) {
  return `<span class="${pillClasses(state.status)}"><span class="dot"></span>${escapeHtml(state.status_text ?? "")}</span>`;
}

function switchButton(id, on, label) {
  const l = escapeHtml(label);
  return `<button type="button" class="switch" role="switch" id="${id}" aria-checked="${on ? "true" : "false"}" aria-label="${l}"></button>`;
}

function errorLine(state) {
  return state.sign_in_error ? `<div class="error" role="alert">${escapeHtml(state.sign_in_error)}</div>` : "";
}

export function welcomeView(state) {
  const revoked = state.status === "revoked";
  const signingIn = state.status === "signing_in";
  const points = [
    "You choose the folders. Agents can't see anything else.",
    "Each agent asks first. “Always” is per folder and per action.",
    "A notice shows whenever an agent is using this laptop.",
  ]
    .map((t) => `<li>${icons.check(16)}<span>${t}</span></li>`)
    .join("");
  // Without a browser the sign-in still waits for one: its page is offered to copy or open again.
  const unopened = state.sign_in_link
    ? `<div class="sign-in-link"><p>Brisko couldn't open your browser. Open this link in a browser to finish signing in:</p>` +
      `<input type="text" id="sign-in-link" class="mono" readonly value="${escapeHtml(state.sign_in_link)}" aria-label="Sign-in link">` +
      `<div class="sign-in-link-actions"><button type="button" id="copy-link" class="btn btn-secondary">Copy link</button>` +
      `<button type="button" id="open-link" class="btn btn-secondary">Open again</button></div></div>`
    : "";
  const action = signingIn
    ? (unopened ||
        `<div class="muted" style="display:flex;align-items:center;gap:10px"><span class="spinner"></span>Finish signing in in your browser…</div>`) +
      `<button type="button" id="cancel" class="btn btn-ghost" style="margin-top:12px">Cancel</button>`
    : `<button type="button" id="signin" class="btn btn-primary btn-lg">Sign in with your browser</button>` +
      `<p class="faint" style="margin-top:12px;font-size:12.5px">Opens Brisko's sign-in page in your browser.</p>`;
  return (
    `<div class="drag" ${dragAttr}></div>` +
    `<div class="welcome">` +
    brandMark(72, !signingIn) +
    `<h1 class="display">${revoked ? "This laptop was disconnected" : "Bring your agents to this laptop"}</h1>` +
    `<p>${
      revoked
        ? "Someone disconnected it from Brisko on the web, so it was signed out. Sign in again to reconnect it."
        : "Sign in to use Agent Home here, and let your agents work with files on this laptop — only where you say, and only with your OK."
    }</p>` +
    `<ul class="points">${points}</ul>` +
    action +
    errorLine(state) +
    `</div>`
  );
}

function cardHead(title, help, extra = "") {
  const helpLine = help ? `<p class="card-help">${help}</p>` : "";
  return `<div class="card-head"><div class="grow"><h2 class="card-title">${title}</h2>${helpLine}</div>${extra}</div>`;
}

function foldersCard(state, error = "") {
  const folders = state.folders ?? [];
  const rows = folders
    .map((f) => {
      const tile = f.missing
        ? `<div class="folder-icon missing">${icons.folderAlert(18)}</div>`
        : `<div class="folder-icon">${icons.folder(18)}</div>`;
      const chip = f.missing ? `<span class="chip warn" style="margin-left:6px">Not found</span>` : "";
      return (
        `<div class="row">${tile}<div class="grow"><div class="name">${agentHtml(f.name)}${chip}</div>` +
        `<div class="path mono" title="${escapeHtml(agentPlain(f.path))}">${agentHtml(f.display)}</div></div>` +
        `<button type="button" class="btn btn-ghost remove" data-remove="${escapeHtml(f.path ?? "")}" aria-label="${escapeHtml(`Stop sharing ${agentPlain(f.name)}`)}">Remove</button></div>`
      );
    })
    .join("");
  const empty =
    `<div class="empty">No folders yet, so agents can't see any files on this laptop.<br>` +
    `Add one, like <span class="mono">Documents/Finance</span>.</div>`;
  const add = `<button type="button" id="add" class="btn btn-secondary">${icons.plus(15)}Add folder…</button>`;
  return (
    `<section class="card">` +
    cardHead("Folders your agents can use", "Agents see only these folders and what's inside them.", add) +
    error +
    `<div class="card-body">${rows || empty}</div>` +
    `<div class="card-foot">Each agent asks you here first. “Always” covers one folder and one kind of action, never everything. Removing a folder takes effect at once.</div>` +
    `</section>`
  );
}

// A grant's folder: the program's words for all granted folders, else the folder as it is named.
const ALL_FOLDERS = "your granted folders";
const grantFolderHtml = (folder) => (folder === ALL_FOLDERS ? escapeHtml(folder) : agentHtml(folder));
const grantFolderPlain = (folder) => (folder === ALL_FOLDERS ? folder : agentPlain(folder));

function grantsCard(state, error = "") {
  const rows = sortGrants(state.grants)
    .map((g) => {
      const kind = kindLabel(g.kind);
      const folder = grantFolderHtml(g.folder);
      const folderText = isPathLike(g.folder) ? `<span class="mono">${folder}</span>` : folder;
      const scope = g.scope === "always" ? "Always" : `this task, ${Number(g.minutes_left ?? 0)} min left`;
      const label = `Remove: ${agentPlain(g.agent_name)}, ${kind.toLowerCase()} in ${grantFolderPlain(g.folder)}`;
      return (
        `<div class="row">${avatarSvg(g.avatar_seed || g.agent_name || "", 28)}` +
        `<div class="grow"><div class="name split"><span class="agent">${agentHtml(g.agent_name)}</span>` +
        `<span class="own"> · ${escapeHtml(kind)}</span></div>` +
        `<div class="path split"><span class="agent">${folderText}</span><span class="own">\u00a0·\u00a0${scope}</span></div></div>` +
        `<button type="button" class="btn btn-ghost remove" data-revoke="${escapeHtml(g.id ?? "")}" ` +
        `aria-label="${escapeHtml(label)}">Remove</button></div>`
      );
    })
    .join("");
  const empty =
    `<div class="empty">Nothing yet, so agents ask every time.<br>` +
    `Answer “Always” or “For this task” on a prompt and it shows here.</div>`;
  return (
    `<section class="card">` +
    cardHead(
      "What agents may do without asking",
      "Each covers one agent, one folder and one kind of action: reading, saving files or running commands. Websites never need one.",
    ) +
    error +
    `<div class="card-body">${rows || empty}</div></section>`
  );
}

function settingRow(icon, label, help, extra, id, on) {
  return (
    `<div class="setting"><div class="folder-icon" style="background:var(--sunken);color:var(--text-2)">${icon}</div>` +
    `<div class="grow"><div class="label">${label}</div><div class="help">${help}</div>${extra}</div>` +
    switchButton(id, on, label) +
    `</div>`
  );
}

// Where the app stays between windows: the menu bar on a Mac, the panel's tray on a Linux desktop.
export function autostartHelp(platform) {
  const place = platform === "linux" ? "in your panel's tray" : "in the menu bar";
  return `Stays ${place}, so agents can reach this laptop when you're away from Agent Home.`;
}

function switchesCard(state, error = "") {
  const warn = state.allow_shell
    ? `<div class="warnline">${icons.alert(15)}<span>Commands can reach any file your account can, not just the folders above. Keep agents on Ask unless you trust them.</span></div>`
    : "";
  return (
    `<section class="card">${error}<div class="card-body">` +
    settingRow(
      icons.terminal(18),
      "Let agents run commands",
      "For things files alone can't do, like running a script. Off by default.",
      warn,
      "shell",
      state.allow_shell === true,
    ) +
    settingRow(
      icons.laptop(18),
      "Start Brisko when you log in",
      autostartHelp(state.platform),
      "",
      "autostart",
      state.autostart === true,
    ) +
    `</div></section>`
  );
}

function activityCard(state) {
  const entries = (state.activity ?? []).slice(0, 6);
  if (entries.length === 0) return "";
  const rows = entries
    .map((a) => {
      const [text, classes] = outcomeChip(a.outcome);
      return (
        `<div class="row">${avatarSvg(a.avatar_seed || a.agent_name || "", 28)}` +
        `<div class="grow activity-text"><b>${agentHtml(a.agent_name)}</b> <span class="muted">${agentHtml(a.text)}</span></div>` +
        `<span class="${classes}">${text}</span>` +
        `<span class="faint" style="font-size:12px;min-width:52px;text-align:right">${escapeHtml(timeAgo(a.at))}</span></div>`
      );
    })
    .join("");
  return `<section class="card">${cardHead("Recently on this laptop", "")}<div class="card-body">${rows}</div></section>`;
}

function footer(state) {
  const id = state.identity;
  const second = [id?.email, id?.organisation]
    .filter((t) => t)
    .map(escapeHtml)
    .join(" · ");
  const line = "overflow:hidden;text-overflow:ellipsis;white-space:nowrap";
  return (
    `<div class="footer"><div class="who"><span class="initials">${escapeHtml(initials(id))}</span>` +
    `<div class="grow" style="min-width:0"><div style="font-weight:600;${line}">${escapeHtml(id?.name || "Signed in")}</div>` +
    `<div class="muted" style="${line}">${second}</div></div></div>` +
    `<button type="button" id="help" class="btn btn-ghost" title="Ask Brisko Support or search the docs">Help</button>` +
    `<button type="button" id="signout" class="btn btn-ghost">Sign out</button></div>` +
    `<div class="faint" style="font-size:11.5px;text-align:center;margin-top:10px">Brisko ${escapeHtml(state.app_version ?? "")} · ${escapeHtml(id?.device_name ?? "")}</div>`
  );
}

// ---- meeting notes card ----

const phaseTexts = { finishing: "Finishing up", starting: "Starting\u2026" };

// The time since the session started, whatever its phase; `now` in Unix milliseconds.
export function meetingElapsed(session, now) {
  return formatDuration((now - Number(session?.started_at)) / 1000);
}

// The pill's classes and inner markup (after its dot), first matching condition wins.
export function meetingPill(meeting, now) {
  const session = meeting.session;
  if (session) {
    const label = typeof session.label === "string" && session.label !== "" ? ` · ${escapeHtml(session.label)}` : "";
    const phase = phaseTexts[session.phase] ?? "Taking notes";
    return ["pill rec", `${phase}${label} · <span id="meet-time">${meetingElapsed(session, now)}</span>`];
  }
  if (meeting.state === "offer") return ["pill live", "Call detected"];
  if (meeting.settings?.auto_offer === true && meeting.detection === true)
    return ["pill live", "Ready for your next call"];
  return ["pill", "Off until you start it"];
}

// The select's empty code stands for automatic detection, which the program takes as null.
export function languageArgument(code) {
  return code === "" ? null : code;
}

function meetingBanner(content) {
  return `<div class="banner warn" style="margin:0 16px 12px">${icons.alert(16)}${content}</div>`;
}

function reminderHelp(consent) {
  let help =
    "Always on, in every country: when notes start, Brisko reminds you to tell the people on the call and gives you a notice to paste into the meeting chat.";
  if (consent?.why) help += ` ${escapeHtml(consent.why)}`;
  else if (consent?.country_name)
    help += ` Based on ${escapeHtml(consent.country_name)}: ${escapeHtml(consent.reminder ?? "")}`;
  return help;
}

// Milliseconds as the ISO time text that timeAgo reads; nothing for a time that is not a number.
function isoTime(ms) {
  const time = new Date(Number(ms));
  return Number.isFinite(time.getTime()) ? time.toISOString() : null;
}

export function meetingCard(meeting, now) {
  const session = meeting.session ?? null;
  const settings = meeting.settings ?? {};
  const consent = settings.consent ?? {};
  const detection = meeting.detection === true;
  const [pillClass, pillText] = meetingPill(meeting, now);

  const head =
    `<div class="meet-head"><div class="folder-icon">${icons.mic(18)}</div>` +
    `<div class="grow" style="flex:1;min-width:0">` +
    `<div style="display:flex;flex-wrap:wrap;align-items:center;gap:10px">` +
    `<h2 class="card-title" style="margin:0">Meeting notes</h2>` +
    `<span class="${pillClass}"><span class="dot"></span>${pillText}</span></div>` +
    `<p class="card-help">Notes and action items from Zoom, Meet, Teams and Webex calls. No bot joins, and the audio isn't kept — only the text.</p>` +
    `</div></div>`;

  // Notes that are finishing have nothing left to stop; new notes may start and take over.
  const action =
    session && session.phase !== "finishing"
      ? `<button type="button" id="meet-stop" class="btn btn-secondary">${icons.stop(12)}Stop taking notes</button>`
      : `<button type="button" id="meet-start" class="btn btn-primary"${meeting.signed_in === true ? "" : " disabled"}>${icons.mic(15)}Take notes now</button>`;
  const actions =
    `<div class="meet-actions">${action}` +
    `<button type="button" id="meet-open" class="btn btn-ghost">Open meetings in Brisko ${icons.external(13)}</button></div>`;

  let banners = "";
  if (meeting.error) banners += meetingBanner(escapeHtml(meeting.error));
  if (meeting.interrupted_note) {
    banners += meetingBanner(
      `<span style="flex:1;min-width:0">${escapeHtml(meeting.interrupted_note)}</span>` +
        `<button type="button" id="meet-note-ok" class="linkish">Got it</button>`,
    );
  }
  // Each stream's news comes on a line of its own.
  if (meeting.warning && session)
    banners += meetingBanner(`<span style="white-space:pre-line">${escapeHtml(meeting.warning)}</span>`);

  const offerLabel = "Offer to take notes when a call starts";
  const offerHelp = detection
    ? "When Zoom, Teams, Webex or a browser call starts using your microphone, Brisko asks. It never starts on its own."
    : "Spotting calls isn't available on this system yet — use “Take notes now”.";
  const offerOn = settings.auto_offer === true && detection;
  const offer =
    `<div class="setting" style="border-top:1px solid var(--border)">` +
    `<div class="grow"><div class="label">${offerLabel}</div><div class="help">${offerHelp}</div></div>` +
    `<button type="button" class="switch" role="switch" id="meet-auto" aria-checked="${offerOn ? "true" : "false"}" ` +
    `aria-label="${offerLabel}"${detection ? "" : " disabled"}></button></div>`;

  const required =
    consent.rule === "required"
      ? `<div class="warnline">${icons.lock(14)}<span>Required in ${escapeHtml(consent.country_name || "your country")}: the offer asks “Everyone agreed?” first.</span></div>`
      : "";
  const reminder =
    `<div class="setting"><div class="grow"><div class="label">Reminder to tell everyone</div>` +
    `<div class="help">${reminderHelp(consent)}</div>${required}</div>` +
    `<span class="chip" style="flex:none" title="Required by Brisko in every country">${icons.lock(12)}Always on</span></div>`;

  const chosen = settings.language ?? "";
  const options = transcriptionLanguages
    .map(
      ([code, label]) => `<option value="${code}"${code === chosen ? " selected" : ""}>${escapeHtml(label)}</option>`,
    )
    .join("");
  const language =
    `<div class="setting"><div class="grow"><div class="label">Language spoken in your calls</div>` +
    `<div class="help">Helps with mixed languages like Hinglish. Leave on automatic if it varies.</div></div>` +
    `<select class="lang" id="meet-lang" aria-label="Language spoken in your calls">${options}</select></div>`;

  let last = "";
  if (meeting.last) {
    const label = meeting.last.label ? ` · ${escapeHtml(meeting.last.label)}` : "";
    const ended = isoTime(meeting.last.ended_at);
    const when = ended ? ` · ${escapeHtml(timeAgo(ended))}` : "";
    last =
      `<div class="last-line">${icons.notes(16)}<span class="grow">Last notes${label}${when}</span>` +
      `<button type="button" id="meet-last" class="linkish">Open</button></div>`;
  }

  return `<section class="card meet">${head}${actions}${banners}${offer}${reminder}${language}${last}</section>`;
}

export function mainView(state, meetingHtml = "", place = "top") {
  const errorAt = (where) => (place === where ? errorLine(state) : "");
  const banner =
    state.identity && state.identity.laptop_enabled === false
      ? `<div class="banner warn">${icons.alert(16)}<span>Your organisation's admin turned off laptop access, so agents can't use this laptop right now.</span></div>`
      : "";
  return (
    `<div class="drag" ${dragAttr}></div>` +
    `<div class="scroll">` +
    `<div class="hero" ${dragAttr}>${brandMark(40, false)}<div class="grow"><h1 class="display">On this laptop</h1></div>` +
    `<button type="button" id="home" class="btn btn-secondary">Open Agent Home</button></div>` +
    `<div style="margin-top:10px">${pill(state)}</div>` +
    `<p class="hero-sub">Meeting notes for your calls, and the folders your agents may use — only with your OK.</p>` +
    // A failed command of this view lands in sign_in_error; without this line it would not show.
    errorAt("top") +
    banner +
    meetingHtml +
    foldersCard(state, errorAt("folders")) +
    grantsCard(state, errorAt("grants")) +
    switchesCard(state, errorAt("switches")) +
    activityCard(state) +
    errorAt("footer") +
    footer(state) +
    `</div>`
  );
}

// The meeting card shows once a MeetingState has arrived; `now` dates its elapsed time; `place` is
// where an error shows (errorPlace).
export function pageMarkup(state, meeting = null, now = Date.now(), place = "top") {
  const view = showsMainView(state)
    ? mainView(state, meeting ? meetingCard(meeting, now) : "", place)
    : welcomeView(state);
  return `<div class="app">${view}</div>`;
}

// ---- writing the view ----

// Each drawing of an avatar numbers its clip path afresh ("avc12"); the number names nothing the
// person sees, so views that differ only there are the same.
const clipIds = /\bavc\d+\b/g;
const sameIgnoringClips = (a, b) => a === b || a?.replace(clipIds, "avc") === b.replace(clipIds, "avc");

// Whether `live` (the view shown) and `fresh` (the view just built) differ in their texts at most:
// the same elements with the same attributes, in the same order.
function sameShape(live, fresh) {
  if (live.nodeType !== fresh.nodeType) return false;
  if (live.nodeType === Node.ELEMENT_NODE) {
    if (live.tagName !== fresh.tagName || live.attributes.length !== fresh.attributes.length) return false;
    for (const { name, value } of fresh.attributes) {
      if (!sameIgnoringClips(live.getAttribute(name), value)) return false;
    }
    // A choice made in the select but not (yet) in the snapshot is put back as the snapshot says.
    if (live.tagName === "SELECT" && live.value !== fresh.value) return false;
  }
  return sameChildren(live, fresh);
}

function sameChildren(live, fresh) {
  if (live.childNodes.length !== fresh.childNodes.length) return false;
  for (let i = 0; i < live.childNodes.length; i++) {
    if (!sameShape(live.childNodes[i], fresh.childNodes[i])) return false;
  }
  return true;
}

function copyTexts(live, fresh) {
  if (live.nodeType === Node.TEXT_NODE) {
    if (live.data !== fresh.data) live.data = fresh.data;
    return;
  }
  for (let i = 0; i < live.childNodes.length; i++) copyTexts(live.childNodes[i], fresh.childNodes[i]);
}

// Shows `markup` in `root`, touching only what changed: a view equal to the one shown is left as
// it stands, and one that differs only in its texts (a time, "2 min ago") gets only those texts.
// Rebuilt, the view would start its animations (the live dot's pulse) over and be drawn again
// whole. True when the view was rebuilt, its controls then new and unbound.
export function showMarkup(root, markup) {
  const fresh = document.createElement("template");
  fresh.innerHTML = markup;
  if (root.childNodes.length > 0 && sameChildren(root, fresh.content)) {
    copyTexts(root, fresh.content);
    return false;
  }
  root.innerHTML = markup;
  return true;
}

// ---- the page ----

function start() {
  const root = requireElement("#app");
  let appState = null;
  let meetingState = null;
  let busy = false;
  let stateEvents = 0; // state events so far, to tell a reply from before the newest one
  // Where the last failed command's error shows, and whether it has yet to be brought into view.
  let place = "top";
  let revealError = false;
  // A new meeting error is brought into view: a start from the tray that fails raises this window
  // wherever it was scrolled, the error maybe far above.
  let revealMeetingError = false;
  // The view last drawn and the time it was drawn for (its clip numbers as one).
  let shown = { markup: null, now: 0 };

  const loadBoth = () => {
    const eventsBefore = stateEvents;
    return Promise.all([callCommand("app_state"), callCommand("meeting_state")]).then(
      ([app, meeting]) => {
        keepReply(app, eventsBefore);
        meetingState = meeting;
        render();
      },
      () => {},
    );
  };

  // A command's reply is a snapshot taken when it ended. The state events keep the copy current:
  // every change is published, so an event that came while the command ran is followed by any
  // newer one, and the reply (perhaps older than that event) only stands in when none came.
  function keepReply(reply, eventsBefore) {
    if (reply && stateEvents === eventsBefore) appState = reply;
  }

  // One of the six state-changing commands at a time; a click while one runs is dropped.
  function runBusy(name, args) {
    if (busy) return;
    busy = true;
    const eventsBefore = stateEvents;
    callCommand(name, args)
      .then(
        (reply) => {
          keepReply(reply, eventsBefore);
          place = "top";
        },
        (error) => {
          if (appState) appState = { ...appState, sign_in_error: errorText(error) };
          place = errorPlace(name);
          revealError = true;
        },
      )
      .finally(() => {
        busy = false;
        render();
      });
  }

  function signIn() {
    if (appState) {
      appState = { ...appState, status: "signing_in", sign_in_error: null };
      render();
    }
    const eventsBefore = stateEvents;
    callCommand("sign_in").then(
      (reply) => {
        keepReply(reply, eventsBefore);
        render();
      },
      () => loadBoth(),
    );
  }

  // The link as the person would copy it: selected, then copied; it stays selected for a copy by
  // hand where the page may not write the clipboard.
  function copySignInLink(button) {
    const field = root.querySelector("#sign-in-link");
    if (!field) return;
    field.focus();
    field.select();
    const copied = () => {
      button.textContent = "Copied";
    };
    if (navigator.clipboard?.writeText) {
      navigator.clipboard.writeText(field.value).then(copied, () => {
        if (document.execCommand("copy")) copied();
      });
    } else if (document.execCommand("copy")) {
      copied();
    }
  }

  // The meeting commands run outside the busy rule; those that answer with a MeetingState replace
  // the copy and redraw, even while the language select has the focus.
  function runMeeting(name, args) {
    callCommand(name, args).then(
      (reply) => {
        if (reply) meetingState = reply;
        render();
      },
      (error) => {
        if (meetingState) {
          meetingState = { ...meetingState, error: errorText(error) };
          revealMeetingError = true;
        }
        render();
      },
    );
  }

  function on(selector, handler) {
    root.querySelectorAll(selector).forEach((el) => el.addEventListener("click", () => handler(el)));
  }

  function bind() {
    on("#signin", signIn);
    on("#cancel", () => callCommand("cancel_sign_in").catch(() => {}));
    on("#copy-link", copySignInLink);
    on("#open-link", () => runBusy("open_sign_in_link"));
    on("#add", () => runBusy("add_folder"));
    on("[data-remove]", (el) => runBusy("remove_folder", { path: el.getAttribute("data-remove") }));
    on("[data-revoke]", (el) => runBusy("revoke_grant", { id: el.getAttribute("data-revoke") }));
    on("#shell", () => runBusy("set_allow_shell", { on: !appState.allow_shell }));
    on("#autostart", () => runBusy("set_autostart", { on: !appState.autostart }));
    on("#signout", () => runBusy("sign_out"));
    on("#home", () => callCommand("open_agent_home").catch(() => {}));
    on("#help", () => callCommand("open_agent_home", { path: "/help" }).catch(() => {}));
    on("#meet-start", () => runMeeting("meeting_start"));
    on("#meet-stop", () => callCommand("meeting_stop").catch(() => {}));
    on("#meet-open", () => callCommand("meeting_open").catch(() => {}));
    on("#meet-last", () => {
      if (meetingState?.last) callCommand("meeting_open", { id: meetingState.last.id }).catch(() => {});
    });
    on("#meet-note-ok", () => runMeeting("meeting_dismiss_note"));
    on("#meet-auto", () => runMeeting("meeting_set_auto_offer", { on: !meetingState?.settings?.auto_offer }));
    root
      .querySelector("#meet-lang")
      ?.addEventListener("change", (e) =>
        runMeeting("meeting_set_language", { language: languageArgument(e.target.value) }),
      );
  }

  function render() {
    if (!appState) return;
    const top = root.querySelector(".scroll")?.scrollTop ?? 0;
    const now = Date.now();
    const markup = pageMarkup(appState, meetingState, now, place);
    shown = { markup: markup.replace(clipIds, "avc"), now };
    if (showMarkup(root, markup)) {
      const scroll = root.querySelector(".scroll");
      if (scroll) scroll.scrollTop = top;
      bind();
    }
    if (revealError) root.querySelector(".scroll .error")?.scrollIntoView({ block: "nearest" });
    revealError = false;
    // The meeting card's first banner is its error, when it has one; out of view, the card is
    // brought up from its title, so the error shows under the button it belongs to.
    const banner = revealMeetingError && meetingState?.error ? root.querySelector(".card.meet .banner") : null;
    const scroller = root.querySelector(".scroll");
    if (banner && scroller) {
      const seen = scroller.getBoundingClientRect();
      const at = banner.getBoundingClientRect();
      if (at.top < seen.top || at.bottom > seen.bottom) banner.closest(".card")?.scrollIntoView({ block: "start" });
    }
    revealMeetingError = false;
  }

  onEvent("state-changed", (state) => {
    stateEvents += 1;
    appState = state;
    place = "top";
    render();
  });
  onEvent("meeting-changed", (state) => {
    if (state?.error && state.error !== meetingState?.error) revealMeetingError = true;
    meetingState = state;
    // Redrawing would close an open language list under the person's pointer; the new snapshot
    // shows at the next redraw.
    if (document.activeElement?.id === "meet-lang") return;
    // Most snapshots of a meeting change nothing this page shows (a passage sent, say): drawn for
    // the moment of the last view, such a snapshot's view is that view, and the page is neither
    // parsed nor compared again. The elapsed time keeps itself current.
    const same = appState && pageMarkup(appState, state, shown.now, place).replace(clipIds, "avc") === shown.markup;
    if (same) return;
    render();
  });
  setInterval(render, 30000);
  // The elapsed time moves on by itself; the rest of the page waits for a change.
  setInterval(() => {
    const time = root.querySelector("#meet-time");
    const text = meetingState?.session ? meetingElapsed(meetingState.session, Date.now()) : null;
    if (time && text !== null && time.textContent !== text) time.textContent = text;
  }, 1000);
  loadBoth();
}

export function errorText(error) {
  if (typeof error === "string") return error;
  return error?.message ? String(error.message) : String(error);
}

if (typeof document !== "undefined") start();
