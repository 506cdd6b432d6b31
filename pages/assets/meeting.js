// Helpers of the meeting pages: call-app badges, durations, call wording, copying, and the preview
// backdrop. No commands, no events: data in, text or markup out.

const badges = {
  zoom: { bg: "#2d8cff", letter: "Z" },
  teams: { bg: "#5b5fc7", letter: "T" },
  webex: { bg: "#07a36a", letter: "W" },
  meet: { bg: "#188038", letter: "M" },
};
const otherBadge = { bg: "#66707c", letter: "\u2022" };

export function appBadge(platform) {
  return Object.hasOwn(badges, platform) ? badges[platform] : otherBadge;
}

export function formatDuration(seconds) {
  const t = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const two = (v) => String(v).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function callLabel(label) {
  if (!label) return "this call";
  if (label.startsWith("a ")) return `this ${label.slice(2)}`;
  return `this ${label} call`;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Refused or missing (no focus, no permission): the older copy command still works from a
    // click. The text area never stays behind, even when that command throws.
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    try {
      area.select();
      return document.execCommand("copy") === true;
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }
}

// The control's own content, kept while a confirmation shows, so a second confirmation never
// gives a confirmation text back.
const ownContent = new WeakMap();
const flashTimers = new WeakMap();

export function flashCopied(control, text = "Copied") {
  if (!ownContent.has(control)) ownContent.set(control, control.innerHTML);
  clearTimeout(flashTimers.get(control));
  control.classList.add("done");
  control.textContent = text;
  flashTimers.set(
    control,
    setTimeout(() => {
      control.classList.remove("done");
      control.innerHTML = ownContent.get(control);
      ownContent.delete(control);
      flashTimers.delete(control);
    }, 1600),
  );
}

// Outside the program the floating pages would float on nothing; paint a desktop-like ground once.
export function previewBackdrop() {
  const dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
  document.body.style.background = dark
    ? "radial-gradient(120% 90% at 85% 0%,#3a3f48,#16181c 70%)"
    : "radial-gradient(120% 90% at 85% 0%,#f4f6f9,#c9ced6 75%)";
}

export const transcriptionLanguages = [
  ["", "Detect automatically"],
  ["en", "English"],
  ["hi", "Hindi / Hinglish"],
  ["bn", "Bengali"],
  ["ta", "Tamil"],
  ["te", "Telugu"],
  ["mr", "Marathi"],
  ["gu", "Gujarati"],
  ["kn", "Kannada"],
  ["ml", "Malayalam"],
  ["pa", "Punjabi"],
  ["ur", "Urdu"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["de", "German"],
  ["pt", "Portuguese"],
  ["ja", "Japanese"],
];
