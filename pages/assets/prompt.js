// The approval prompt: who asks, for what and where, and the person's one answer. The page never
// closes its window; the program removes it once the wait for the answer has ended.
import { callCommand, requireElement, escapeHtml, icons, framework, dragAttr } from "./runtime.js";
import { avatarSvg } from "./avatar.js";
import { agentHtml, agentPlain, sentenceHtml, visibleHtml, visibleText } from "./agent-text.js";

// A prompt can open under the person's typing or clicking in another window. Its keys and clicks
// answer only after this long without a key or a press, timed by the events' own timestamps;
// keys also count only this long after the window got the keyboard.
export const ARM_DELAY_MS = 600;

// A click on an allowing button counts only once the pointer has rested on it this long, moving
// no more than REST_SLOP_PX, and the button shows when it is ready.
export const REST_MS = 500;
export const REST_SLOP_PX = 3;
// After a click or a key that counted nothing, the pointer that rests on a button needs to rest
// longer than a hand busy elsewhere leaves between its clicks (up to about 1.5 s), unless it
// moves onto the button anew.
export const REST_AGAIN_MS = 1600;
// A lasting answer chosen is confirmed with the pointer only after it came onto the primary
// button after the choice and rested there this long: a hand busy elsewhere rests up to about a
// second before it clicks. The button shows the wait filling up.
export const CONFIRM_REST_MS = 2000;

// The one key that confirms a lasting answer chosen from the keyboard: Enter with Ctrl held, shown
// on the primary button. Typing gives Tab, Return and Space at any pause, but not this. A choice
// made with a click is confirmed with the pointer only: a click aimed at the person's own window
// can land on a chooser, and Ctrl+Enter is what many chats send a message with.
export const CONFIRM_KEYS = "Ctrl ↵";

// What a click or a key that didn't count says, by its reason; each fits its line whole.
export const NOT_YET = {
  click: "Not yet: move onto the button and rest until it's outlined.",
  key: "Not yet: wait a moment, then press the key again.",
  confirmClick: "Choice undone: click only once the button is outlined.",
  confirmEnter: "Choice undone: confirm it with Ctrl+Enter, not Enter.",
  confirmKeySoon: "Choice undone: choose again, wait, then press Ctrl+Enter.",
  otherKey: "Choice undone by another key: choose again.",
  otherClick: "Choice undone by a click that chose nothing.",
  confirmByPointer: "Choice undone: confirm a clicked choice with the pointer.",
};
const NOT_COUNTED_SHOW_MS = 3000;

// Room kept between a grown prompt window and the screen's edges (window frame and panels).
export const SCREEN_MARGIN_PX = 80;

// The least height of the target box when the window can't hold all of it: a few lines.
const TARGET_FLOOR_PX = 64;

// ---- pure helpers (tested in Node) ----

// Only at the start of the text; the Unix rules are case-sensitive, the Windows one is not.
export function shortenHome(path) {
  return String(path)
    .replace(/^\/Users\/[^/]+(?=\/|$)/, "~")
    .replace(/^\/home\/[^/]+(?=\/|$)/, "~")
    .replace(/^[A-Za-z]:\\users\\[^\\]+/i, "~");
}

// { dir, base } when the path splits into a folder part and a name, else { whole }.
export function splitPath(path) {
  const short = shortenHome(path);
  const cut = Math.max(short.lastIndexOf("/"), short.lastIndexOf("\\"));
  if (cut <= 0 || cut === short.length - 1) return { whole: short };
  return { dir: short.slice(0, cut + 1), base: short.slice(cut + 1) };
}

// The target box shows what runs or is read as it is: its line breaks and tabs break and space it,
// each after its mark. Every other text of an agent keeps to its lines, its breaks shown by the
// marks alone, so it can't pass for lines of the prompt's own.
const LINES = { lines: true };

// The target box takes the keyboard focus (Tab), so the keys can scroll it.
const TARGET_ATTRS = 'tabindex="0" dir="ltr"';

// The whole path, wrapped as the command is: the folder part set apart from the name, neither cut.
export function pathMarkup(detail) {
  const full = escapeHtml(visibleText(detail, LINES));
  const parts = splitPath(String(detail ?? ""));
  if (parts.whole !== undefined)
    return `<div class="target mono" ${TARGET_ATTRS} title="${full}">${visibleHtml(parts.whole, LINES)}</div>`;
  return (
    `<div class="target mono path" ${TARGET_ATTRS} title="${full}"><span class="dir">${visibleHtml(parts.dir, LINES)}</span>` +
    `<span class="base">${visibleHtml(parts.base, LINES)}</span></div>`
  );
}

export function scopeWords(kind, folder) {
  const what = kind === "write" ? "saving files" : kind === "shell" ? "running commands" : "reading";
  return folder ? `${what} in ${folder}` : what;
}

const ALL_FOLDERS = "your granted folders";

export function whereFolder(folder) {
  return folder && folder !== ALL_FOLDERS ? agentHtml(folder) : "the folders you granted";
}

const ALWAYS_VERBS = { read: "read", write: "save files", shell: "run commands" };

// The always line's words as turns: the program's words, the agent's name, the program's words,
// the folder. Null when the label isn't in the program's form.
function alwaysTurns(d) {
  const verb = ALWAYS_VERBS[d.kind] ?? "read";
  const turns = ["Always allow ", d.agent_name, ` to ${verb} in `, d.folder];
  return turns.map((t) => String(t ?? "")).join("") === String(d.always_label ?? "") ? turns : null;
}

// The always line on one line of its own size, whatever the agent's name: the name is cut to the
// room left by the line's own words (the heading above and the tooltip show it whole). The
// agent's name and the folder are isolated in the program's words, or the whole label when it
// isn't in the program's form.
export function alwaysMarkup(d) {
  const turns = alwaysTurns(d);
  if (!turns || !d.agent_name)
    return `<span class="always-text"><span class="always-rest">${agentHtml(d.always_label)}</span></span>`;
  return (
    `<span class="always-text"><span class="always-head">${escapeHtml(turns[0])}</span>` +
    `<span class="always-name">${agentHtml(turns[1])}</span>` +
    `<span class="always-rest">${sentenceHtml(turns[2] + turns[3], turns.slice(2))}</span></span>`
  );
}

// The always line's tooltip: the whole label, the agent's texts isolated as on the line.
export function alwaysTitle(d) {
  const turns = alwaysTurns(d);
  if (!turns) return agentPlain(d.always_label);
  return turns.map((t, i) => (i % 2 === 0 ? t : agentPlain(t))).join("");
}

// What the agent asks, as the heading shows it: the program's words as they are, the agent's own
// (its summary, its command) set apart in quotes in a box of their own, so they can't pass for the
// program's sentences; then the folder, which the program names. `action_turns` give the program's
// words and the agent's in turns; without them, or when they don't make up `action`, all of it
// shows as the agent's.
export function actionHtml(d) {
  const action = String(d.action ?? "");
  const folder = d.folder && d.folder !== ALL_FOLDERS ? String(d.folder) : "";
  const turns =
    Array.isArray(d.action_turns) && d.action_turns.every((t) => typeof t === "string") ? d.action_turns : null;
  const after = folder ? ` in ${folder}` : "";
  const owner = d.agent_name ? `${agentPlain(d.agent_name)}'s own words` : "The agent's own words";
  const said = (text, code = false) =>
    text === ""
      ? ""
      : `<span class="said${code ? " code" : ""}" title="${escapeHtml(owner)}">${agentHtml(text)}</span>`;
  if (!turns || turns.join("") + after !== action) return said(action);
  // A command comes in the program's backticks; its box in the type of code says as much.
  const shell = d.tool === "laptop.shell.exec";
  const agents = (t) =>
    shell && t.length >= 2 && t.startsWith("`") && t.endsWith("`") ? said(t.slice(1, -1), true) : said(t);
  return (
    turns.map((t, i) => (i % 2 === 0 ? escapeHtml(t) : agents(t))).join("") + (folder ? ` in ${agentHtml(folder)}` : "")
  );
}

export function withdrawnView() {
  return `<div class="prompt"><div class="drag" ${dragAttr}></div><p class="muted">This request was withdrawn.</p></div>`;
}

export function promptView(d) {
  const name = agentHtml(d.agent_name);
  const shell = d.tool === "laptop.shell.exec";
  const target = shell
    ? `<div class="target mono" ${TARGET_ATTRS}>$ ${visibleHtml(d.detail, LINES)}</div>`
    : pathMarkup(d.detail ?? "");
  const cue = `<div class="read-cue" hidden>${shell ? "Scroll to read the whole command" : "Scroll to read the whole path"}</div>`;
  // A request in no granted folder says so in the note under the buttons (in place of the always
  // line), never "Only inside" above them too.
  const where = d.warning
    ? `<div class="warnline">${icons.alert(15)}<span>${escapeHtml(d.warning)}</span></div>`
    : d.always_label
      ? `<div class="where">${icons.shield(14)}<span>Only inside ${whereFolder(d.folder)} · from Brisko</span></div>`
      : "";
  const task = d.can_task
    ? `<button type="button" id="task" class="btn btn-secondary" aria-pressed="false" title="${escapeHtml(`Only ${scopeWords(d.kind, d.folder && agentPlain(d.folder))}, in this chat, for 30 minutes`)}">For this task</button>`
    : "";
  const under = d.always_label
    ? `<button type="button" id="always" class="btn btn-ghost always-line" aria-pressed="false" title="${escapeHtml(alwaysTitle(d))}">${icons.check(14)}${alwaysMarkup(d)}</button>`
    : `<div class="scope-note">${icons.lock(13)}<span>${
        shell
          ? "Run from outside your granted folders: you're asked each time."
          : "Outside your granted folders: you're asked each time."
      }</span></div>`;
  // The heading shows what is asked whole, however long the name before it.
  const heading = `${name} wants to ${actionHtml(d)}`;
  return (
    `<div class="prompt"><div class="drag" ${dragAttr}></div>` +
    `<div class="who-row" ${dragAttr}>${avatarSvg(d.avatar_seed || d.agent_name || "", 40)}` +
    `<div class="who-text"><div class="who-name"><span class="name">${name}</span> <span class="ai-tag">AI</span></div>` +
    `<div class="faint" style="font-size:12.5px">wants to use this laptop</div></div></div>` +
    `<h1 class="display">${heading}</h1>` +
    target +
    cue +
    where +
    `<div class="actions"><div class="not-counted" role="status" aria-live="polite" hidden></div>` +
    `<button type="button" id="once" class="btn btn-primary" autofocus>Allow once<kbd>↵</kbd></button>` +
    `${task}<span class="spacer"></span>` +
    `<button type="button" id="deny" class="btn btn-danger-text">Deny</button></div>` +
    under +
    `</div>`
  );
}

// The answer of each button, by its id. "For this task" and the always line only choose what
// the primary button then allows; the primary gives the chosen answer.
const BUTTON_ANSWERS = { once: "allow_once", task: "allow_task", always: "allow_always", deny: "deny" };
const ALLOWING = new Set(["allow_once", "allow_task", "allow_always"]);
// The buttons that choose a lasting answer, and the primary button's words for each choice.
const CHOOSERS = new Set(["task", "always"]);
export const PRIMARY_LABELS = { once: "Allow once", task: "Allow for this task", always: "Always allow" };

// What Enter and Escape do, or null when the key does nothing: `{ answer }` or `{ choose }`.
// Escape denies; Enter gives the focused button's answer: Deny denies, "For this task" and the
// always line choose (their answer then takes the primary button), anything else the primary's
// answer for `choice`, a lasting one only with Ctrl held (`confirm`). Space does nothing, as it
// belongs to typing far more often than to a person answering.
export function keyAction(key, focusedId, choice = "once", confirm = false) {
  if (key === "Escape") return { answer: "deny" };
  if (key !== "Enter") return null;
  if (focusedId === "deny") return { answer: "deny" };
  if (CHOOSERS.has(focusedId)) return { choose: focusedId };
  if (choice !== "once" && !confirm) return null;
  return { answer: BUTTON_ANSWERS[choice] ?? "allow_once" };
}

// The answer a key gives, or null: a chooser's key answers nothing by itself.
export function keyAnswer(key, focusedId, choice = "once", confirm = false) {
  return keyAction(key, focusedId, choice, confirm)?.answer ?? null;
}

// The choice after a chooser was used: choosing it again goes back to "once".
export function nextChoice(choice, chooser) {
  return choice === chooser ? "once" : chooser;
}

// A key that only changes others (Ctrl, Shift, Alt, Super), by its key or its code.
export function modifierKey(key) {
  return /^(Control|Shift|Alt|AltGraph|Meta|OS|Super|Hyper)(Left|Right)?$/.test(String(key));
}

// When keys and clicks count. Every time is an event's own timestamp, so input that waited in a
// queue while the page was busy is judged by when the person gave it, not by when it was handled.
// - Quiet: no key and no press came for ARM_DELAY_MS, counted from when the prompt showed.
// - A click counts when the pointer moved onto the button (a move since the prompt showed, not
//   just the first place it was seen), then rested there for REST_MS without a press, its press
//   came in quiet and its release on the same button with the same mouse button, the pointer
//   still at rest. A hand busy in another window moves on and clicks; a person answering stops on
//   the button first. A click is what brings an unfocused prompt forward, so taking the focus
//   doesn't stop it.
// - A lasting answer chosen ("For this task", the always line) is confirmed on the primary button
//   only by a click after the pointer came onto it after the choice and rested CONFIRM_REST_MS,
//   or by Enter with Ctrl held; a key or a press that counts nothing meanwhile undoes the choice.
// - Deny always counts: a click on it, Escape, or Enter on it. Denying is the safe answer.
// - A key counts when its press and its release both come in quiet and ARM_DELAY_MS after the
//   window got the keyboard, with no other key between: a key held from before never counts. A
//   modifier alone is no key here: it neither counts nor stirs.
// - Anything else that was pressed (a key or a button) counts as nothing and starts the quiet time
//   again; a pointer that rests on a button starts its rest again too, now REST_AGAIN_MS long (or
//   REST_MS from a new move onto the button).
export class AnswerGate {
  constructor(shownAt, delay = ARM_DELAY_MS, rest = REST_MS, restAgain = REST_AGAIN_MS, confirmRest = CONFIRM_REST_MS) {
    this.delay = delay;
    this.rest = rest;
    this.restAgain = restAgain;
    this.confirmRest = confirmRest;
    this.quietFrom = shownAt;
    this.keysFrom = shownAt;
    // Where the pointer rests: its place, the button there (or null), since when (null until the
    // pointer has moved there), how long it needs to rest, and when it last moved.
    this.at = null;
    // The key held to count at its release, with what it does: { key, action }.
    this.key = null;
    this.press = null;
    // What the primary button allows ("once", "task", "always"), and since when.
    this.choice = "once";
    this.chosenAt = null;
    this.chosenByKey = false;
  }
  lasting() {
    return this.choice !== "once";
  }
  // A chooser used at `time`, from the keyboard when `byKey`: the primary button now gives its
  // answer (or once again).
  choose(chooser, time, byKey = false) {
    const next = nextChoice(this.choice, chooser);
    this.stir(time);
    this.choice = next;
    this.chosenAt = time;
    this.chosenByKey = byKey;
  }
  // Whether Ctrl+Enter may confirm the choice: only one made from the keyboard.
  keyConfirms() {
    return this.lasting() && this.chosenByKey;
  }
  // Back to "once".
  undo() {
    this.choice = "once";
    this.chosenAt = null;
    this.chosenByKey = false;
  }
  // A key or a press that counts as nothing.
  stir(time) {
    this.quietFrom = Math.max(this.quietFrom, time);
    this.keysFrom = Math.max(this.keysFrom, time);
    this.key = null;
    this.press = null;
    this.undo();
    if (this.at && this.at.since !== null)
      this.at = { ...this.at, since: Math.max(this.at.since, time), need: this.restAgain };
  }
  // The window got the keyboard.
  focused(time) {
    this.keysFrom = Math.max(this.keysFrom, time);
    this.key = null;
  }
  // The pointer at (x, y) of the screen, over `target` (a button's id, or null). A move of more
  // than REST_SLOP_PX starts a rest; a smaller one (a hand's tremor) keeps it. The same place over
  // another button (the page moved under a still pointer) is no move.
  pointerAt(time, x, y, target = null) {
    const at = this.at;
    if (at === null) {
      this.at = { x, y, target, since: null, need: this.rest, moved: null };
    } else if (Math.abs(x - at.x) > REST_SLOP_PX || Math.abs(y - at.y) > REST_SLOP_PX) {
      this.at = { x, y, target, since: time, need: this.rest, moved: time };
    } else if (target !== at.target) {
      this.at = { ...at, target, since: null, need: this.rest };
    }
  }
  clicksCount(time) {
    return time - this.quietFrom >= this.delay;
  }
  // How long the pointer at rest needs to rest for a click there to count, or null when it never
  // will without a move: the primary button confirming a lasting choice wants the pointer to have
  // come onto it after the choice, and a long rest.
  restNeeded() {
    const at = this.at;
    if (at === null || at.target === null || at.since === null) return null;
    if (at.target !== "once" || !this.lasting()) return at.need;
    return at.moved !== null && at.moved > this.chosenAt ? Math.max(at.need, this.confirmRest) : null;
  }
  // Whether the pointer has rested on `target` long enough for its click to count.
  restedOn(target, time) {
    const need = this.restNeeded();
    return need !== null && this.at.target === target && time - this.at.since >= need;
  }
  // When a click on the button under the pointer will count (its rest and the quiet time both
  // over), or null while it never will without a move.
  readyAt() {
    const need = this.restNeeded();
    return need === null ? null : Math.max(this.at.since + need, this.quietFrom + this.delay);
  }
  keysCount(time) {
    return time - this.quietFrom >= this.delay && time - this.keysFrom >= this.delay;
  }
  // A key's press, with what it would do (`action`, null for nothing). True when it is held to
  // count at its release. A modifier alone changes nothing.
  keyDown(time, key, action) {
    if (modifierKey(key)) return false;
    if (action && this.key === null && this.keysCount(time)) {
      this.key = { key, action };
      return true;
    }
    this.stir(time);
    return false;
  }
  // A key's release: what the key does when it counts, else null.
  keyUp(time, key) {
    if (modifierKey(key)) return null;
    const held = this.key;
    if (held !== null && held.key === key && this.keysCount(time)) {
      this.key = null;
      return held.action;
    }
    this.stir(time);
    return null;
  }
  // A pointer button's press on `target` (a button's id, or null); `always` for the button whose
  // click always counts. True when it may count.
  pointerDown(time, button, target, always = false) {
    const counts = always || (this.clicksCount(time) && this.restedOn(target, time));
    if (button === 0 && target !== null && this.press === null && counts) {
      this.press = { button, target, since: always ? null : this.at.since, always };
      return true;
    }
    this.stir(time);
    return false;
  }
  // Its release; true when the click counts.
  pointerUp(time, button, target) {
    const press = this.press;
    const still = press !== null && (press.always || (this.at?.since === press.since && this.clicksCount(time)));
    if (press !== null && press.button === button && press.target === target && still) {
      this.press = null;
      return true;
    }
    this.stir(time);
    return false;
  }
}

// What the person's keys and clicks do to the prompt, event by event: the page hands each on and
// does what comes back, `{ answer }` (send it), `{ chose }` (a chooser was used, the keyboard goes
// to `focus` when given), `{ say }` (the reason it didn't count), and `pass` for a key whose own
// default may happen (a Tab that moves the focus). `shown`: the page is visible.
export class PromptInput {
  constructor(shownAt, gate = new AnswerGate(shownAt)) {
    this.gate = gate;
  }
  get choice() {
    return this.gate.choice;
  }
  // `confirm`: Ctrl, and no other modifier, held with the key.
  keyDown(time, { key, code = key, focused, confirm = false, repeat = false, shown = true }) {
    const gate = this.gate;
    const open = gate.keysCount(time) && shown;
    const pass = open && key !== "Enter" && key !== " ";
    if (modifierKey(key) || modifierKey(code)) return { pass };
    const action = keyAction(key, focused, gate.choice, confirm && gate.keyConfirms());
    if (action?.answer === "deny" && shown && !repeat) return { answer: "deny" };
    const lasting = gate.lasting();
    const clicked = lasting && !gate.chosenByKey;
    if (gate.keyDown(time, code, !repeat && shown ? action : null)) return {};
    const rest = { pass: pass && action === null };
    if (!lasting) return action !== null && shown ? { ...rest, say: NOT_YET.key } : rest;
    if (key !== "Enter") return { ...rest, say: NOT_YET.otherKey };
    if (clicked && action === null) return { say: NOT_YET.confirmByPointer };
    return { say: action === null && open ? NOT_YET.confirmEnter : NOT_YET.confirmKeySoon };
  }
  keyUp(time, { key, code = key, shown = true }) {
    const gate = this.gate;
    if (modifierKey(key) || modifierKey(code)) return {};
    const lasting = gate.lasting();
    const action = gate.keyUp(time, code);
    if (action !== null && shown) {
      if (!action.choose) return { answer: action.answer };
      gate.choose(action.choose, time, true);
      return { chose: action.choose, focus: "once" };
    }
    // A press that didn't count said so already.
    return lasting && !gate.lasting() ? { say: NOT_YET.otherKey } : {};
  }
  pointerMove(time, x, y, target) {
    this.gate.pointerAt(time, x, y, target);
    return {};
  }
  // `target`: the answer's button under the pointer, or null.
  pointerDown(time, { button = 0, target, x, y, shown = true }) {
    const gate = this.gate;
    const on = shown ? target : null;
    // Where the press is, even when no move came before it.
    gate.pointerAt(time, x, y, on);
    const lasting = gate.lasting();
    if (gate.pointerDown(time, button, on, on === "deny")) return {};
    if (lasting && on === "once" && button === 0) return { say: NOT_YET.confirmClick };
    if (on !== null && button === 0) return { say: NOT_YET.click };
    return lasting ? { say: NOT_YET.otherClick } : {};
  }
  pointerUp(time, { button = 0, target, x, y, shown = true }) {
    const gate = this.gate;
    gate.pointerAt(time, x, y, target);
    const lasting = gate.lasting();
    if (gate.pointerUp(time, button, target) && target && shown) {
      if (CHOOSERS.has(target)) {
        gate.choose(target, time);
        return { chose: target };
      }
      return { answer: target === "once" ? BUTTON_ANSWERS[gate.choice] : BUTTON_ANSWERS[target] };
    }
    return lasting && !gate.lasting() ? { say: NOT_YET.otherClick } : {};
  }
}

// Whether a scrolling box shows its last line.
export function showsEnd(scrollTop, clientHeight, scrollHeight) {
  return scrollTop + clientHeight >= scrollHeight - 1;
}

// The window height that shows the whole prompt: what it needs, within the screen's height (less a
// margin), and never less than it has. Null when the window is tall enough already.
export function grownHeight(needed, current, screenHeight) {
  const want = Math.ceil(needed);
  if (!(want > current)) return null;
  const most = screenHeight > 0 ? screenHeight - SCREEN_MARGIN_PX : want;
  const height = Math.max(current, Math.min(want, most));
  return height > current ? height : null;
}

// ---- the page ----

// The height that shows the whole prompt: the page's own, and what the target box hides on top
// (it gives way to the rest when the window can't hold everything).
function neededHeight(page, target) {
  return page.scrollHeight + (target ? target.scrollHeight - target.clientHeight : 0);
}

// Grows the window when the prompt doesn't fit in it (a long command, heading, warning or always
// line), so every line and control shows; whether it asked to grow. On a screen too small even
// then, the target box scrolls.
function fitWindow(root) {
  const page = root.querySelector(".prompt");
  if (!page || !framework) return false;
  const height = grownHeight(neededHeight(page, root.querySelector(".target")), innerHeight, screen.availHeight);
  if (height === null) return false;
  framework.setWindowSize(innerWidth, height).catch(() => {});
  return true;
}

// Whether the end of what is approved is on screen: the target box scrolled to its last line and
// its bottom inside the window.
function targetEndShown(target) {
  const bottom = target.getBoundingClientRect().bottom;
  return showsEnd(target.scrollTop, target.clientHeight, target.scrollHeight) && bottom <= innerHeight + 0.5;
}

// The time of an event as the person gave it. No event comes from the future.
function eventTime(e) {
  return Math.min(e.timeStamp, performance.now());
}

function start() {
  const id = new URLSearchParams(location.search).get("id") ?? "";
  const root = requireElement("#app");
  let answered = false;
  let input = null;
  let gate = null;
  let lookTimer = 0;
  let readyTimer = 0;
  let lineTimer = 0;
  // The rest the primary button shows filling up: since when, and until when.
  let waiting = null;
  // The target's end is off screen: the allowing answers wait until the person scrolls to it.
  let unread = false;

  const visible = () => document.visibilityState === "visible";
  // The look follows the gate: `data-armed` while clicks would count but for the pointer's move,
  // `data-keys-armed` while keys would. Lets the person's tools (and the tests) see it too.
  function showArming() {
    clearTimeout(lookTimer);
    if (!gate) return;
    const now = performance.now();
    const armed = visible() && now - gate.quietFrom >= gate.delay;
    const keys = armed && document.hasFocus() && gate.keysCount(now);
    document.documentElement.toggleAttribute("data-armed", armed);
    document.documentElement.toggleAttribute("data-keys-armed", keys);
    // Looked at again when the next of the two will open.
    const due = !armed ? gate.quietFrom : !keys && document.hasFocus() ? gate.keysFrom : null;
    if (due !== null && visible()) lookTimer = setTimeout(showArming, Math.max(0, due + gate.delay - now) + 1);
  }

  function answer(word) {
    if (answered || (unread && ALLOWING.has(word))) return;
    answered = true;
    clearTimeout(readyTimer);
    root.querySelectorAll("button").forEach((b) => b.setAttribute("disabled", ""));
    callCommand("prompt_answer", { id, answer: word }).catch(() => {});
  }

  // The choice as the gate has it: the primary button's words and keys, and which chooser is on.
  function showChoice() {
    const choice = gate.choice;
    const primary = root.querySelector("#once");
    if (primary?.firstChild) primary.firstChild.textContent = PRIMARY_LABELS[choice];
    const keys = primary?.querySelector("kbd");
    // A clicked choice is confirmed by the pointer alone: no keys to show.
    if (keys) keys.textContent = choice === "once" ? "↵" : gate.chosenByKey ? CONFIRM_KEYS : "";
    for (const c of CHOOSERS) root.querySelector(`#${c}`)?.setAttribute("aria-pressed", String(c === choice));
  }

  // A click or a key that didn't count says so, for a few seconds, just above the buttons.
  function notCounted(text) {
    const line = root.querySelector(".not-counted");
    if (!line) return;
    line.textContent = text;
    line.hidden = false;
    clearTimeout(lineTimer);
    lineTimer = setTimeout(() => {
      line.hidden = true;
    }, NOT_COUNTED_SHOW_MS);
  }

  // The button a click on it would count for shows it: `data-ready` once the pointer has rested
  // on it through the quiet time. While the primary button waits out the long rest that confirms
  // a lasting choice, `data-waiting` shows the wait filling it up.
  function showReady() {
    clearTimeout(readyTimer);
    if (!gate) return;
    const now = performance.now();
    const at = gate.at;
    const due = visible() && !answered ? gate.readyAt() : null;
    for (const b of root.querySelectorAll("button[id]")) {
      b.toggleAttribute("data-ready", due !== null && due <= now && at.target === b.id && b.id !== "deny");
    }
    const primary = root.querySelector("#once");
    const wait = due !== null && due > now && at.target === "once" && gate.lasting() ? { from: at.since, due } : null;
    if (primary && (wait?.from !== waiting?.from || wait?.due !== waiting?.due)) {
      // Set only when the wait starts or changes: the fill runs on by itself.
      primary.removeAttribute("data-waiting");
      if (wait) {
        primary.style.setProperty("--wait-ms", `${Math.max(1, wait.due - wait.from)}ms`);
        primary.style.setProperty("--wait-delay", `${-Math.max(0, now - wait.from)}ms`);
        void primary.offsetWidth;
        primary.setAttribute("data-waiting", "");
      }
      waiting = wait;
    }
    if (due !== null && due > now) readyTimer = setTimeout(showReady, due - now + 1);
  }

  function refresh() {
    showChoice();
    showArming();
    showReady();
  }

  // What the person's input came to: the answer sent, the keyboard moved, the reason said.
  function follow(outcome) {
    if (outcome.answer) answer(outcome.answer);
    if (outcome.focus) root.querySelector(`#${outcome.focus}`)?.focus();
    if (outcome.say) notCounted(outcome.say);
    refresh();
  }

  // The answer's button under the pointer, by the place of the event: a button that takes no
  // pointer events yet still counts as under it.
  const buttonAt = (e) => {
    for (const b of root.querySelectorAll("button[id]")) {
      if (!BUTTON_ANSWERS[b.id]) continue;
      const r = b.getBoundingClientRect();
      if (e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom) return b.id;
    }
    return null;
  };
  // Ctrl held, and no other modifier.
  const confirming = (e) => e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey;

  // Keys before the gate opens do nothing at all (no focus move, no scroll, no press) but start
  // the quiet time again. Enter and Escape never reach a button's own activation, nor does Space
  // (it belongs to typing far more often than to a person answering): their answer is the gate's.
  // A key that denies counts at once.
  function onKeyDown(e) {
    if (!e.isTrusted) return;
    const outcome = answered
      ? {}
      : input.keyDown(eventTime(e), {
          key: e.key,
          code: e.code || e.key,
          focused: document.activeElement?.id,
          confirm: confirming(e),
          repeat: e.repeat,
          shown: visible(),
        });
    if (!outcome.pass) e.preventDefault();
    if (!answered) follow(outcome);
  }
  function onKeyUp(e) {
    if (!e.isTrusted) return;
    const t = eventTime(e);
    if (e.key === " " || e.key === "Enter" || !gate.keysCount(t)) e.preventDefault();
    if (answered) return;
    follow(input.keyUp(t, { key: e.key, code: e.code || e.key, shown: visible() }));
  }
  function onKeyPress(e) {
    if (e.key === " " || e.key === "Enter" || !gate.keysCount(eventTime(e))) e.preventDefault();
  }

  function onPointerMove(e) {
    if (!e.isTrusted) return;
    input.pointerMove(eventTime(e), e.screenX, e.screenY, buttonAt(e));
    showReady();
  }
  function onMouseDown(e) {
    if (!e.isTrusted) return;
    // The pointer moves no focus (Enter answers the button the keys chose); only the target's
    // text can be selected.
    if (!(e.target instanceof Element && e.target.closest(".target"))) e.preventDefault();
    if (answered) return;
    const at = { button: e.button, target: buttonAt(e), x: e.screenX, y: e.screenY, shown: visible() };
    follow(input.pointerDown(eventTime(e), at));
  }
  function onMouseUp(e) {
    if (!e.isTrusted || answered) return;
    const at = { button: e.button, target: buttonAt(e), x: e.screenX, y: e.screenY, shown: visible() };
    follow(input.pointerUp(eventTime(e), at));
  }

  // The allowing answers and their cue follow whether the target's end is on screen.
  function followTarget() {
    const target = root.querySelector(".target");
    if (!target) return;
    target.style.setProperty("--target-floor", `${Math.min(target.scrollHeight, TARGET_FLOOR_PX)}px`);
    const growing = fitWindow(root);
    unread = !targetEndShown(target);
    document.documentElement.toggleAttribute("data-unread", unread);
    // Not while the window is still growing to show it all.
    root.querySelector(".read-cue")?.toggleAttribute("hidden", !unread || growing);
  }

  callCommand("prompt_details", { id }).then(
    (details) => {
      if (!details || typeof details !== "object") {
        root.innerHTML = withdrawnView();
        return;
      }
      root.innerHTML = promptView(details);
      input = new PromptInput(performance.now());
      gate = input.gate;
      // Ahead of the page's own handling of the key.
      window.addEventListener("keydown", onKeyDown, true);
      window.addEventListener("keyup", onKeyUp, true);
      window.addEventListener("keypress", onKeyPress, true);
      window.addEventListener("mousemove", onPointerMove, true);
      window.addEventListener("mousedown", onMouseDown, true);
      window.addEventListener("mouseup", onMouseUp, true);
      window.addEventListener("focus", (e) => {
        gate.focused(eventTime(e));
        refresh();
      });
      // A lasting answer chosen is given up when the prompt loses the keyboard or is hidden: a
      // key meant for another window never gives it.
      window.addEventListener("blur", () => {
        gate.undo();
        refresh();
      });
      // Shown again after being hidden counts as showing anew.
      document.addEventListener("visibilitychange", (e) => {
        if (visible()) gate.stir(eventTime(e));
        else gate.undo();
        refresh();
      });
      requireElement("#once", root).focus();
      showArming();
      // Fitted now, and again whenever a part's size changes (the fonts arrive after the first
      // layout and make lines longer) or the target scrolls.
      followTarget();
      const watch = new ResizeObserver(followTarget);
      for (const part of root.querySelectorAll(".prompt > *")) watch.observe(part);
      window.addEventListener("resize", followTarget);
      root.querySelector(".target")?.addEventListener("scroll", followTarget, { passive: true });
      root.querySelector(".prompt")?.addEventListener("scroll", followTarget, { passive: true });
    },
    () => {},
  );
}

if (typeof document !== "undefined") start();
