// The approval prompt: who asks, for what and where, and the person's one answer. The page never
// closes its window; the program removes it once the wait for the answer has ended.
import { callCommand, requireElement, escapeHtml, icons, framework, dragAttr } from "./runtime.js";
import { avatarSvg } from "./avatar.js";

// A prompt can open under the person's typing. Its buttons and keys answer only once the window
// has been visible and focused this long, counted again from each focus-in and from each key that
// answers nothing, so a stream of typing meant for another window never arms it.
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

export function pathMarkup(detail) {
  const full = escapeHtml(String(detail ?? ""));
  const parts = splitPath(String(detail ?? ""));
  if (parts.whole !== undefined) return `<div class="target mono" title="${full}">${escapeHtml(parts.whole)}</div>`;
  return (
    `<div class="target mono path" title="${full}"><span class="dir"><bdi dir="ltr">${escapeHtml(parts.dir)}</bdi></span>` +
    `<span class="base">${escapeHtml(parts.base)}</span></div>`
  );
}

export function scopeWords(kind, folder) {
  const what = kind === "write" ? "saving files" : kind === "shell" ? "running commands" : "reading";
  return folder ? `${what} in ${folder}` : what;
}

export function whereFolder(folder) {
  return folder && folder !== "your granted folders" ? escapeHtml(folder) : "the folders you granted";
}

export function withdrawnView() {
  return `<div class="prompt"><div class="drag" ${dragAttr}></div><p class="muted">This request was withdrawn.</p></div>`;
}

export function promptView(d) {
  const name = escapeHtml(d.agent_name ?? "");
  const shell = d.tool === "laptop.shell.exec";
  const target = shell ? `<div class="target mono">$ ${escapeHtml(d.detail ?? "")}</div>` : pathMarkup(d.detail ?? "");
  const cue = `<div class="read-cue" hidden>${shell ? "Scroll to read the whole command" : "Scroll to read the whole path"}</div>`;
  const where = d.warning
    ? `<div class="warnline">${icons.alert(15)}<span>${escapeHtml(d.warning)}</span></div>`
    : `<div class="where">${icons.shield(14)}<span>Only inside ${whereFolder(d.folder)} · from Brisko</span></div>`;
  const task = d.can_task
    ? `<button type="button" id="task" class="btn btn-secondary" title="${escapeHtml(`Only ${scopeWords(d.kind, d.folder)}, in this chat, for 30 minutes`)}">For this task</button>`
    : "";
  const under = d.always_label
    ? `<button type="button" id="always" class="btn btn-ghost always-line">${icons.check(14)}<span>${escapeHtml(d.always_label)}</span></button>`
    : `<div class="scope-note">${icons.lock(13)}<span>${
        shell
          ? "Run from outside your granted folders: you're asked each time."
          : "Outside your granted folders: you're asked each time."
      }</span></div>`;
  // The heading keeps to two lines (the whole of it in its tooltip): the target below it is what
  // the person approves, and it keeps its room.
  const heading = `${name} wants to ${escapeHtml(d.action ?? "")}`;
  return (
    `<div class="prompt"><div class="drag" ${dragAttr}></div>` +
    `<div class="who-row" ${dragAttr}>${avatarSvg(d.avatar_seed || d.agent_name || "", 40)}` +
    `<div class="who-text"><div class="who-name"><span class="name">${name}</span> <span class="ai-tag">AI</span></div>` +
    `<div class="faint" style="font-size:12.5px">wants to use this laptop</div></div></div>` +
    `<h1 class="display" title="${heading}">${heading}</h1>` +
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

function start() {
  const id = new URLSearchParams(location.search).get("id") ?? "";
  const root = requireElement("#app");
  let answered = false;
  let armed = false;
  let armTimer = 0;
  // The target's end is off screen: the allowing answers wait until the person scrolls to it.
  let unread = false;

  const visibleAndFocused = () => document.visibilityState === "visible" && document.hasFocus();
  function disarm() {
    armed = false;
    clearTimeout(armTimer);
    document.documentElement.removeAttribute("data-armed");
  }
  function arm() {
    disarm();
    if (!visibleAndFocused()) return;
    armTimer = setTimeout(() => {
      if (!visibleAndFocused()) return;
      armed = true;
      // Lets the person's tools (and the tests) see when answers count.
      document.documentElement.setAttribute("data-armed", "");
    }, ARM_DELAY_MS);
  }

  function answer(word) {
    if (answered || !armed || (unread && ALLOWING.has(word))) return;
    answered = true;
    root.querySelectorAll("button").forEach((b) => b.setAttribute("disabled", ""));
    callCommand("prompt_answer", { id, answer: word }).catch(() => {});
  }

  // Every key goes through the same gate, and none reaches a button's own activation (Space or
  // Enter on a focused button would click it past the gate). A key counts only on its first
  // press, once armed; any other key is typing and starts the arming time again, so a key whose
  // press began before the prompt armed never counts.
  function onKeyDown(e) {
    const word = keyAnswer(e.key, document.activeElement?.id);
    if (word !== null || e.key === " ") e.preventDefault();
    if (answered) return;
    if (word !== null && armed && !e.repeat) answer(word);
    if (!answered) arm();
  }
  function onKeyUp(e) {
    if (e.key === " " || e.key === "Enter") e.preventDefault();
    if (!answered) arm();
  }
  function onKeyPress(e) {
    if (e.key === " " || e.key === "Enter") e.preventDefault();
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
      for (const [elId, word] of Object.entries(BUTTON_ANSWERS)) {
        root.querySelector(`#${elId}`)?.addEventListener("click", () => answer(word));
      }
      // Ahead of the page's own handling of the key.
      window.addEventListener("keydown", onKeyDown, true);
      window.addEventListener("keyup", onKeyUp, true);
      window.addEventListener("keypress", onKeyPress, true);
      window.addEventListener("focus", arm);
      window.addEventListener("blur", disarm);
      document.addEventListener("visibilitychange", arm);
      requireElement("#once", root).focus();
      arm();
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
