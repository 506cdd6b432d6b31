// The pill that stays on screen while notes are taken: who speaks, the call, the time, Stop. The
// program opens and closes the window; the page only draws and sends Stop.
import { callCommand, escapeHtml, framework, icons, inApp, onEvent, requireElement } from "./runtime.js";
import { copyText, flashCopied, formatDuration, previewBackdrop } from "./meeting.js";

const tickMs = 120;
// The bars' box as the style sheet sizes it; the pill centres it on a whole pixel.
const barsHeight = 22;
// The window as the program opens it, and its distance from the screen's right edge.
const windowWidth = 360;
const windowHeight = 64;
const screenMarginPx = 16;

// The window width at which the status line's items show whole: the width it has, grown by what
// the line lacks (or narrowed by what it has spare), never under the width it opened with and
// never wider than the screen less its margins.
export function hudWidth(lackingPx, currentWidth, screenWidth) {
  const want = Math.max(windowWidth, Math.ceil(currentWidth + lackingPx));
  const most = screenWidth > 0 ? Math.max(windowWidth, screenWidth - 2 * screenMarginPx) : want;
  return Math.min(want, most);
}

// What the status line lacks in px to show its items whole on one row, in a window `widerBy` px
// wider than it opened; negative when it has room to spare. The speakers and the waiting count
// count whole, with the gaps between the items. The label (a line's first plain item, when more
// follow) gives way first: it keeps no more than the room it has beside the speakers in the
// window's own width, so it stays as it was when a count comes. A warning gives way whole, but for
// warnings in rows (one for each stream's news): each row counts whole, so none is cut.
function lineLacks(line, widerBy) {
  const items = [...line.children];
  const gap = parseFloat(getComputedStyle(line).columnGap) || 0;
  const width = (el) => Math.ceil(Math.max(el.scrollWidth, el.getBoundingClientRect().width));
  const label = items.length > 1 && !items[0].classList.contains("who") ? items[0] : null;
  let whole = 0;
  items.forEach((el, i) => {
    if (i > 0) whole += gap;
    if (el.classList.contains("rows")) whole += Math.max(...[...el.children].map(width));
    else if (el !== label && !el.classList.contains("warn")) whole += width(el);
  });
  let labelShare = 0;
  if (label) {
    const count = line.querySelector(".count");
    const withoutCount = whole - (count ? width(count) + gap : 0);
    const roomAtOwnWidth = line.getBoundingClientRect().width - widerBy - withoutCount;
    labelShare = Math.min(width(label), Math.max(0, roomAtOwnWidth));
  }
  return whole + labelShare - line.getBoundingClientRect().width;
}

// Heights in px of the five bars, written with one decimal as the style wants them. Silent bars
// stand still; speaking ones follow the loudest side with a wave that travels as the tick grows.
export function barHeights(levels, tick) {
  const speaking = Boolean(levels?.me_speaking || levels?.them_speaking);
  const level = Math.max(Number(levels?.me) || 0, Number(levels?.them) || 0);
  const heights = [];
  for (let i = 0; i < 5; i++) {
    const wave = 0.55 + 0.45 * Math.sin(tick / 2 + 1.3 * i);
    const h = speaking ? 5 + Math.min(1, level * 1.6) * 17 * wave : 4 + (i % 2);
    heights.push(`${h.toFixed(1)}px`);
  }
  return { speaking, heights };
}

// Where the engine draws the bars' edges: each bar is centred in the `boxHeight` px box, and its
// top and bottom each land on a whole device pixel. Rounds whose edges all land where they did draw
// the same picture.
export function barEdges(heights, boxHeight, scale) {
  return heights
    .map((text) => {
      const h = parseFloat(text);
      const top = (boxHeight - h) / 2;
      return `${Math.round(top * scale)}:${Math.round((top + h) * scale)}`;
    })
    .join();
}

function speaker(word, on) {
  return `<span class="who${on ? " on" : ""}"><span class="d${on ? " on" : ""}"></span>${word}</span>`;
}

// The second line: what the session is doing, or who speaks in the call being noted. While
// recording, a warning (a device reconnecting, speech that can't be sent, a live transcript away)
// takes its place for as long as it lasts. The program gives each piece of news a line of the
// warning's text: one piece may take both lines under the first; several get a row each (the pill
// has room for two: the rest joins the second), each row shown whole.
export function statusLine(session, levels, warning) {
  if (!session || session.phase === "starting") return "<span>Starting\u2026</span>";
  if (session.phase === "finishing") return "<span>Sending the last words\u2026</span>";
  if (typeof warning === "string" && warning !== "") {
    const title = escapeHtml(warning);
    const pieces = warning.split("\n").filter((piece) => piece !== "");
    if (pieces.length < 2) return `<div class="warn" title="${title}">${escapeHtml(pieces[0] ?? "")}</div>`;
    const rows = [pieces[0], pieces.slice(1).join(" \u00b7 ")];
    return `<div class="warn rows" title="${title}">${rows.map((row) => `<span>${escapeHtml(row)}</span>`).join("")}</div>`;
  }
  let line = "";
  if (typeof session.label === "string" && session.label !== "") line += `<span>${escapeHtml(session.label)}</span>`;
  line += speaker("Me", Boolean(levels?.me_speaking));
  line += session.mic_only === true ? "<span>mic only</span>" : speaker("Them", Boolean(levels?.them_speaking));
  const pending = Number(session.pending) || 0;
  if (pending > 1) line += `<span class="count">${pending} waiting to upload</span>`;
  return line;
}

export function hudView(session, levels, clockText, warning) {
  const finishing = session?.phase === "finishing";
  const right = finishing
    ? '<span class="spinner" style="margin:0 10px"></span>'
    : `<button class="icon-btn" id="copy" title="Copy a notice to paste in the meeting chat" ` +
      `aria-label="Copy a notice for the meeting chat">${icons.copy(15)}</button>` +
      `<button class="stop" id="stop">${icons.stop(13)}Stop</button>`;
  return (
    `<div class="hud" role="status">` +
    `<div class="bars" id="bars" aria-hidden="true">${"<span></span>".repeat(5)}</div>` +
    `<div class="text"><div class="line1"><span class="rec-dot"></span>` +
    `${finishing ? "Finishing up" : "Taking notes"}</div>` +
    `<div class="line2" id="l2">${statusLine(session, levels, warning)}</div></div>` +
    `<span class="time" id="time">${clockText}</span>${right}</div>`
  );
}

// The time until the clock's text next changes: the next whole second since its origin, and a
// few ms more so the new second has surely begun when the timer fires.
function untilNextSecond(clockOrigin) {
  const into = (((Date.now() - clockOrigin) % 1000) + 1000) % 1000;
  return 1000 - into + 5;
}

// The speakers' marks of the status line `markup`, in the line's order.
function speakerMarks(markup) {
  return [...markup.matchAll(/<span class="who( on)?">/g)].map((m) => Boolean(m[1]));
}

// Sets the speakers' marks of the line shown to those of `markup` when that is all that differs;
// false when the line must be written anew.
function markSpeakers(line, markup) {
  const unmarked = (text) => text.replaceAll(" on", "");
  const speakers = [...line.querySelectorAll(".who")];
  const marks = speakerMarks(markup);
  if (unmarked(line.innerHTML) !== unmarked(markup) || speakers.length !== marks.length) return false;
  speakers.forEach((who, i) => {
    who.classList.toggle("on", marks[i]);
    who.querySelector(".d")?.classList.toggle("on", marks[i]);
  });
  return true;
}

const unmarked = { me: 0, them: 0, me_speaking: false, them_speaking: false };

function start() {
  document.documentElement.classList.add("float-page");
  const app = requireElement("#app");
  let state = null;
  let levels = { me: 0, them: 0, me_speaking: false, them_speaking: false };
  let clockOrigin = Date.now();
  let tick = 0;
  let askedWidth = windowWidth;
  let shownLine = "";
  let shownView = "";
  // The bars move on a 120 ms round only while someone speaks; while they stand still the page
  // wakes only when the clock's text changes, once a second.
  let barTimer = null;
  let clockTimer = null;
  // Where the bars shown were last drawn (see barEdges); none for bars not yet drawn.
  let drawnEdges = null;

  const clockText = () => formatDuration((Date.now() - clockOrigin) / 1000);
  const someoneSpeaks = () => Boolean(levels?.me_speaking || levels?.them_speaking);

  function updateBars() {
    const bars = app.querySelector("#bars");
    if (!bars) return;
    const { speaking, heights } = barHeights(levels, tick);
    bars.classList.toggle("speaking", speaking);
    // A round that would draw the bars just as they are writes nothing: each written height costs
    // the engine a whole picture, while quiet speech moves the bars by less than a pixel.
    const edges = barEdges(heights, barsHeight, devicePixelRatio || 1);
    if (edges === drawnEdges) return;
    drawnEdges = edges;
    [...bars.children].forEach((bar, i) => {
      if (bar.style.height !== heights[i]) bar.style.height = heights[i];
    });
  }

  function updateClock() {
    const time = app.querySelector("#time");
    const text = clockText();
    if (!time || time.textContent === text) return;
    // A longer clock (past an hour, or from a new start) takes room from the status line.
    const longer = text.length !== time.textContent.length;
    time.textContent = text;
    if (longer) requestAnimationFrame(fitWindow);
  }

  function round() {
    tick += 1;
    updateBars();
    updateClock();
    // The round that laid the bars down after speech was the last one needed.
    if (!someoneSpeaks()) {
      clearInterval(barTimer);
      barTimer = null;
      keepTime();
    }
  }

  function clockRound() {
    clockTimer = null;
    updateClock();
    keepTime();
  }

  // Runs the timer the pill needs now: the bars' rounds while someone speaks, else the clock's
  // next second (set again from the clock's origin, which a render may have moved).
  function keepTime() {
    clearTimeout(clockTimer);
    clockTimer = null;
    if (someoneSpeaks()) {
      barTimer ??= setInterval(round, tickMs);
    } else if (barTimer === null) {
      clockTimer = setTimeout(clockRound, untilNextSecond(clockOrigin));
    }
  }

  // Widens the window to the left (the program keeps its right edge) when the status line's items
  // don't fit the pill, and gives it back its own width once they do. Asked only when the width
  // it needs changes.
  function fitWindow() {
    const line = app.querySelector("#l2");
    if (!line || !framework) return;
    const width = hudWidth(lineLacks(line, innerWidth - windowWidth), innerWidth, screen.availWidth);
    if (width === askedWidth) return;
    askedWidth = width;
    framework.setWindowSize(width, windowHeight).catch(() => {});
  }

  function render() {
    const session = state?.session ?? null;
    if (session) {
      const started = Number(session.started_at);
      clockOrigin = session.phase === "recording" && Number.isFinite(started) ? started : Date.now();
    }
    // A change that alters nothing the pill shows (a passage delivered, say) leaves the pill as it
    // stands: rebuilt, it would drop in again, and a click on Stop under way would be lost. The
    // speakers' marks are the levels' to set, so they are left out of the comparison: while
    // people speak, every passage would otherwise start the pill's entrance over.
    const view = hudView(session, unmarked, "", state?.warning);
    if (view === shownView && app.querySelector(".hud")) {
      updateClock();
      keepTime();
      return;
    }
    shownView = view;
    app.innerHTML = hudView(session, levels, clockText(), state?.warning);
    drawnEdges = null;
    shownLine = statusLine(session, levels, state?.warning);
    app.querySelector("#stop")?.addEventListener("click", () => {
      // Show the end at once; the program's own phase comes back with the next change.
      if (state?.session) state = { ...state, session: { ...state.session, phase: "finishing" } };
      render();
      callCommand("meeting_stop").catch(() => {});
    });
    const copy = app.querySelector("#copy");
    copy?.addEventListener("click", async () => {
      const notice = state?.settings?.consent?.notice;
      if (await copyText(typeof notice === "string" ? notice : "")) flashCopied(copy, "\u2713");
    });
    updateBars();
    keepTime();
    // Measured once laid out, and again once the fonts are in: the first frame may use others.
    requestAnimationFrame(fitWindow);
    document.fonts?.ready.then(() => requestAnimationFrame(fitWindow));
  }

  onEvent("meeting-changed", (payload) => {
    state = payload;
    render();
  });
  onEvent("meeting-levels", (payload) => {
    levels = payload ?? levels;
    const line = app.querySelector("#l2");
    // The items keep their widths; only a speaker's mark can change, and a line equal to the one
    // shown is left as it stands rather than laid out and drawn again. A mark alone is a class
    // on the speaker and its dot: only the dot is drawn again, the line is not rebuilt.
    const markup = statusLine(state?.session ?? null, levels, state?.warning);
    if (line && markup !== shownLine) {
      if (!markSpeakers(line, markup)) line.innerHTML = markup;
      shownLine = markup;
    }
    if (someoneSpeaks() && barTimer === null) keepTime();
  });
  callCommand("meeting_state").then(
    (reply) => {
      state = reply;
      if (reply?.levels) levels = reply.levels;
      render();
    },
    () => {},
  );
  keepTime();
  if (!inApp) previewBackdrop();
}

if (typeof document !== "undefined") start();
