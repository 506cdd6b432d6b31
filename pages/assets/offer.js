// Asks whether to take notes for a call that just started, once. The program closes the window
// when it handles the answer or when the call app lets go of the microphone.
import { callCommand, escapeHtml, framework, icons, inApp, onEvent, requireElement } from "./runtime.js";
import { brandMark } from "./avatar.js";
import { appBadge, callLabel, copyText, flashCopied, previewBackdrop } from "./meeting.js";

// The width the window is created with; only the height follows the card.
const windowWidth = 392;
// The card sits 8 px from the page's edges, so the window keeps 8 px of clear margin above and below.
const cardMargin = 8;

export function offerView(state) {
  const offer = state?.offer ?? { platform: "other", label: "" };
  const consent = state?.settings?.consent ?? {};
  const text = (value) => escapeHtml(typeof value === "string" ? value : "");
  const required = consent.rule === "required";
  const shown = required || state?.settings?.remind_attendees === true;
  const badge = appBadge(offer.platform);
  const why =
    required && typeof consent.why === "string" && consent.why !== ""
      ? `<div class="why">${text(consent.why)}</div>`
      : "";
  const block = shown
    ? `<div class="consent${required ? " required" : ""}">` +
      `<div class="head">${required ? icons.alert(15) : icons.megaphone(15)}${text(consent.reminder)}</div>` +
      `<div class="quote"><p>\u201c${text(consent.notice)}\u201d</p>` +
      `<button class="copy" id="copy">${icons.copy(13)}Copy</button></div>${why}</div>`
    : "";
  return (
    `<div class="float-card offer" role="dialog" aria-labelledby="t"><div class="top">` +
    `<div class="mark">${brandMark(36)}<span class="app-dot" style="background:${escapeHtml(badge.bg)}">` +
    `${escapeHtml(badge.letter)}</span></div>` +
    `<div class="grow"><h1 class="display" id="t">Take notes for ${text(callLabel(offer.label))}?</h1>` +
    `<div class="sub">Brisko writes notes and action items from what's said. No bot joins, and the audio isn't kept.</div></div>` +
    `<button class="icon-btn" id="close" aria-label="Not now">${icons.x(15)}</button></div>` +
    block +
    `<div class="actions"><button class="btn btn-primary" id="yes">` +
    `${required ? "Everyone agreed \u2014 take notes" : "Take notes"}</button>` +
    `<button class="btn btn-ghost" id="no">Not now</button></div></div>`
  );
}

function start() {
  document.documentElement.classList.add("float-page");
  const app = requireElement("#app");
  let answered = false;
  let fitting = null;
  let lastHeight = 0;

  function answer(accept) {
    if (answered) return;
    answered = true;
    for (const button of app.querySelectorAll("button")) button.disabled = true;
    callCommand("meeting_offer_answer", { accept }).catch(() => {});
  }

  function render(state) {
    app.innerHTML = offerView(state);
    // An answer given before the first reply arrived keeps the buttons off.
    if (answered) for (const button of app.querySelectorAll("button")) button.disabled = true;
    requireElement("#yes", app).addEventListener("click", () => answer(true));
    requireElement("#no", app).addEventListener("click", () => answer(false));
    requireElement("#close", app).addEventListener("click", () => answer(false));
    const copy = app.querySelector("#copy");
    copy?.addEventListener("click", async () => {
      const notice = state?.settings?.consent?.notice;
      if (await copyText(typeof notice === "string" ? notice : ""))
        flashCopied(copy, "Copied \u2014 paste it in the chat");
    });
    requestAnimationFrame(() => {
      const card = app.querySelector(".offer");
      if (!card || !inApp) return;
      fit(card);
      // The first frame can come before the window has its width or the fonts have loaded; the
      // card's final height then differs, so the window follows it while the card is shown.
      fitting?.disconnect();
      fitting = new ResizeObserver(() => fit(card));
      fitting.observe(card);
      // The card drops in scaled down a little; its measure is final once that has ended (a
      // transform moves no observed size, so the observer alone would miss it).
      card.addEventListener("animationend", () => fit(card));
    });
  }

  function fit(card) {
    const height = Math.ceil(card.getBoundingClientRect().height) + 2 * cardMargin;
    if (height === lastHeight) return;
    lastHeight = height;
    framework.setWindowSize(windowWidth, height).catch(() => {});
  }

  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") answer(false);
  });
  onEvent("meeting-changed", (state) => {
    if (!answered && state?.offer) render(state);
  });
  callCommand("meeting_state").then(render, () => {});
  if (!inApp) previewBackdrop();
}

if (typeof document !== "undefined") start();
