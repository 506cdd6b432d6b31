// The notice pill: which agent is using the laptop, or a note from the program itself. The
// program decides what is shown and when the window goes; the page draws and slides.
import { callCommand, escapeHtml, inApp, onEvent, requireElement } from "./runtime.js";
import { avatarHue, avatarSvg, brandMark } from "./avatar.js";
import { previewBackdrop } from "./meeting.js";
import { agentHtml } from "./agent-text.js";

// An agent's notice reads "{name} is {what it does}": both the agent's, each shown exactly and
// isolated from the words between them. Any other text is the agent's as a whole.
export function agentNoticeHtml(name, text) {
  const lead = `${name} is `;
  return name !== "" && text.startsWith(lead)
    ? `${agentHtml(name)} is ${agentHtml(text.slice(lead.length))}`
    : agentHtml(text);
}

// The program's own notices carry its mark. Only the program says a notice is its own (`own`);
// an agent's seed or name, whatever it says, draws an agent's avatar and its text as an agent's.
export function noticeMarkup(details) {
  const name = typeof details?.agent_name === "string" ? details.agent_name : "";
  const seedText = typeof details?.avatar_seed === "string" ? details.avatar_seed : "";
  const text = typeof details?.text === "string" ? details.text : "";
  const own = details?.own === true;
  const seed = seedText !== "" ? seedText : name;
  const hue = own ? "" : ` data-hue="${escapeHtml(avatarHue(seed))}"`;
  const picture = own ? brandMark(34) : avatarSvg(seed, 34, "working");
  const line2 = own ? "Meeting notes · Brisko" : "On this laptop · Brisko";
  return (
    `<div class="notice" role="status" aria-live="polite"${hue}>${picture}` +
    `<div class="text"><div class="line1">${own ? escapeHtml(text) : agentNoticeHtml(name, text)}</div>` +
    `<div class="line2">${line2}</div></div>` +
    `<span class="live" aria-hidden="true"></span></div>`
  );
}

function start() {
  document.documentElement.classList.add("notice-page");
  const app = requireElement("#app");
  // Counts renders, so the delayed `show` of a replaced pill never lands on its successor early.
  let drawn = 0;

  function render(details) {
    if (!details || typeof details !== "object") return;
    app.innerHTML = noticeMarkup(details);
    const pill = app.firstElementChild;
    const mine = ++drawn;
    // Two frames, so the hidden state is painted first and the pill slides in from it.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (mine === drawn) pill.classList.add("show");
      }),
    );
  }

  onEvent("notice", render);
  onEvent("notice-hide", () => app.querySelector(".notice")?.classList.remove("show"));
  callCommand("notice_details").then(render, () => {});
  if (!inApp) previewBackdrop();
}

if (typeof document !== "undefined") start();
