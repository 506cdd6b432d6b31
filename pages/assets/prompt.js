// The approval prompt: who asks, for what and where, and the person's one answer. The page never
// closes its window; the program removes it once the wait for the answer has ended.
import { callCommand, requireElement, escapeHtml, icons, framework, dragAttr } from "./runtime.js";
import { avatarSvg } from "./avatar.js";
import { agentHtml, agentPlain, sentenceHtml, visibleHtml, visibleText } from "./agent-text.js";

// A prompt can open under the person's typing or clicking in another window. Its keys and clicks
// answer only after this long without a key or a press, timed by the events' own timestamps;
// keys also count only this long after the window got the keyboard.
export const ARM_DELAY_MS = 600;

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

export function whereFolder(folder) {
  return folder && folder !== "your granted folders" ? agentHtml(folder) : "the folders you granted";
}

const ALWAYS_VERBS = { read: "read", write: "save files", shell: "run commands" };

// The always line: the program's words with the agent's name and the folder isolated in them, or
// the whole label isolated when it isn't in the program's form.
export function alwaysLineHtml(d) {
  const verb = ALWAYS_VERBS[d.kind] ?? "read";
  const turns = ["Always allow ", d.agent_name, ` to ${verb} in `, d.folder];
  return sentenceHtml(d.always_label, turns) ?? agentHtml(d.always_label);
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
  const where = d.warning
    ? `<div class="warnline">${icons.alert(15)}<span>${escapeHtml(d.warning)}</span></div>`
    : `<div class="where">${icons.shield(14)}<span>Only inside ${whereFolder(d.folder)} · from Brisko</span></div>`;
  const task = d.can_task
    ? `<button type="button" id="task" class="btn btn-secondary" title="${escapeHtml(`Only ${scopeWords(d.kind, d.folder && agentPlain(d.folder))}, in this chat, for 30 minutes`)}">For this task</button>`
    : "";
  const under = d.always_label
    ? `<button type="button" id="always" class="btn btn-ghost always-line">${icons.check(14)}<span>${alwaysLineHtml(d)}</span></button>`
    : `<div class="scope-note">${icons.lock(13)}<span>${
        shell
          ? "Run from outside your granted folders: you're asked each time."
          : "Outside your granted folders: you're asked each time."
      }</span></div>`;
  // The heading shows what is asked whole, however long the name before it.
  const heading = `${name} wants to ${agentHtml(d.action)}`;
  return (
    `<div class="prompt"><div class="drag" ${dragAttr}></div>` +
    `<div class="who-row" ${dragAttr}>${avatarSvg(d.avatar_seed || d.agent_name || "", 40)}` +
    `<div class="who-text"><div class="who-name"><span class="name">${name}</span> <span class="ai-tag">AI</span></div>` +
    `<div class="faint" style="font-size:12.5px">wants to use this laptop</div></div></div>` +
    `<h1 class="display">${heading}</h1>` +
    target +
    cue +
    where +
    `<div class="actions"><button type="button" id="once" class="btn btn-primary" autofocus>Allow once<kbd>↵</kbd></button>` +
    `${task}<span class="spacer"></span>` +
    `<button type="button" id="deny" class="btn btn-danger-text">Deny</button></div>` +
    under +
    `</div>`
  );
}

// The answer of each button, by its id.
const BUTTON_ANSWERS = { once: "allow_once", task: "allow_task", always: "allow_always", deny: "deny" };
const ALLOWING = new Set(["allow_once", "allow_task", "allow_always"]);

// The answer Enter and Escape give, or null when the key answers nothing. Enter gives the focused
// button's answer ("Allow once" when no answer's button has the focus); Space answers nothing, as
// it belongs to typing far more often than to a person answering.
export function keyAnswer(key, focusedId) {
  if (key === "Escape") return "deny";
  if (key === "Enter") return BUTTON_ANSWERS[focusedId] ?? "allow_once";
  return null;
}

// When keys and clicks answer. Every time is an event's own timestamp, so input that waited in a
// queue while the page was busy is judged by when the person gave it, not by when it was handled.
// - Quiet: no key and no press came for ARM_DELAY_MS, counted from when the prompt showed.
// - A click counts when the pointer has moved over the prompt since it showed (two places seen),
//   its press came in quiet and its release on the same element with the same button, quiet
//   still. A click is what brings an unfocused prompt forward, so taking the focus doesn't stop it.
// - A key counts when its press and its release both come in quiet and ARM_DELAY_MS after the
//   window got the keyboard, with no other key between: a key held from before never counts.
// - Anything else that was pressed (a key or a button) counts as nothing and starts the quiet time
//   again.
export class AnswerGate {
  constructor(shownAt, delay = ARM_DELAY_MS) {
    this.delay = delay;
    this.quietFrom = shownAt;
    this.keysFrom = shownAt;
    this.firstPoint = null;
    this.moved = false;
    this.key = null;
    this.press = null;
  }
  // A key or a press that counts as nothing.
  stir(time) {
    this.quietFrom = Math.max(this.quietFrom, time);
    this.keysFrom = Math.max(this.keysFrom, time);
    this.key = null;
    this.press = null;
  }
  // The window got the keyboard.
  focused(time) {
    this.keysFrom = Math.max(this.keysFrom, time);
    this.key = null;
  }
  pointerAt(x, y) {
    if (this.firstPoint === null) this.firstPoint = [x, y];
    else if (x !== this.firstPoint[0] || y !== this.firstPoint[1]) this.moved = true;
  }
  clicksCount(time) {
    return this.moved && time - this.quietFrom >= this.delay;
  }
  keysCount(time) {
    return time - this.quietFrom >= this.delay && time - this.keysFrom >= this.delay;
  }
  // A key's press; `answers` whether the key would answer. True when it is held to count at its
  // release.
  keyDown(time, key, answers) {
    if (answers && this.key === null && this.keysCount(time)) {
      this.key = key;
      return true;
    }
    this.stir(time);
    return false;
  }
  // A key's release; true when the key counts.
  keyUp(time, key) {
    if (this.key !== null && this.key === key && this.keysCount(time)) {
      this.key = null;
      return true;
    }
    this.stir(time);
    return false;
  }
  // A pointer button's press on `target` (an answer's element, or null); true when it may count.
  pointerDown(time, button, target) {
    if (button === 0 && target !== null && this.press === null && this.clicksCount(time)) {
      this.press = { button, target };
      return true;
    }
    this.stir(time);
    return false;
  }
  // Its release; true when the click counts.
  pointerUp(time, button, target) {
    const press = this.press;
    if (press !== null && press.button === button && press.target === target && this.clicksCount(time)) {
      this.press = null;
      return true;
    }
    this.stir(time);
    return false;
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
  let gate = null;
  let lookTimer = 0;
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
    root.querySelectorAll("button").forEach((b) => b.setAttribute("disabled", ""));
    callCommand("prompt_answer", { id, answer: word }).catch(() => {});
  }

  // Keys before the gate opens do nothing at all (no focus move, no scroll, no press) but start
  // the quiet time again. Enter and Escape never reach a button's own activation, nor does Space
  // (it belongs to typing far more often than to a person answering): their answer is the gate's.
  function onKeyDown(e) {
    if (!e.isTrusted) return;
    const word = keyAnswer(e.key, document.activeElement?.id);
    const t = eventTime(e);
    const open = gate.keysCount(t) && visible();
    if (word !== null || e.key === " " || !open) e.preventDefault();
    if (answered) return;
    gate.keyDown(t, e.code || e.key, word !== null && !e.repeat && visible());
    showArming();
  }
  function onKeyUp(e) {
    if (!e.isTrusted) return;
    const t = eventTime(e);
    if (e.key === " " || e.key === "Enter" || !gate.keysCount(t)) e.preventDefault();
    if (answered) return;
    if (gate.keyUp(t, e.code || e.key) && visible()) {
      const word = keyAnswer(e.key, document.activeElement?.id);
      if (word !== null) answer(word);
    }
    showArming();
  }
  function onKeyPress(e) {
    if (e.key === " " || e.key === "Enter" || !gate.keysCount(eventTime(e))) e.preventDefault();
  }

  // The answer's button under a pointer event, or null.
  const answerButton = (e) => {
    const button = e.target instanceof Element ? e.target.closest("button") : null;
    return button && BUTTON_ANSWERS[button.id] && root.contains(button) ? button : null;
  };
  function onPointerMove(e) {
    if (e.isTrusted) gate.pointerAt(e.screenX, e.screenY);
  }
  function onMouseDown(e) {
    if (!e.isTrusted) return;
    const button = answerButton(e);
    // The pointer moves no focus (Enter answers the button the keys chose); only the target's
    // text can be selected.
    if (!(e.target instanceof Element && e.target.closest(".target"))) e.preventDefault();
    if (answered) return;
    gate.pointerDown(eventTime(e), e.button, visible() ? button : null);
    showArming();
  }
  function onMouseUp(e) {
    if (!e.isTrusted || answered) return;
    const button = answerButton(e);
    if (gate.pointerUp(eventTime(e), e.button, button) && button && visible()) answer(BUTTON_ANSWERS[button.id]);
    showArming();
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
      gate = new AnswerGate(performance.now());
      // Ahead of the page's own handling of the key.
      window.addEventListener("keydown", onKeyDown, true);
      window.addEventListener("keyup", onKeyUp, true);
      window.addEventListener("keypress", onKeyPress, true);
      window.addEventListener("mousemove", onPointerMove, true);
      window.addEventListener("mousedown", onMouseDown, true);
      window.addEventListener("mouseup", onMouseUp, true);
      window.addEventListener("focus", (e) => {
        gate.focused(eventTime(e));
        showArming();
      });
      window.addEventListener("blur", showArming);
      // Shown again after being hidden counts as showing anew.
      document.addEventListener("visibilitychange", (e) => {
        if (visible()) gate.stir(eventTime(e));
        showArming();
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
