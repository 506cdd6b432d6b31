// STAND-IN, to be replaced by the real avatar module when the branches meet: keep the other file.
// It only lets the settings and prompt pages load: a plain circle and a plain mark.
import { escapeHtml } from "./dom-BPG9PwgY.js";

export function avatarHue() {
  return "slate";
}

export function avatarSvg(seed, size = 28) {
  return `<svg class="avatar" width="${size}" height="${size}" viewBox="0 0 32 32" aria-hidden="true" data-seed="${escapeHtml(String(seed))}"><circle cx="16" cy="16" r="15" fill="#8a8f98"/></svg>`;
}

export function brandMark(size = 40, closedEyes = false) {
  return `<svg class="brand" width="${size}" height="${size}" viewBox="0 0 32 32" aria-hidden="true" data-closed="${closedEyes}"><rect x="2" y="2" width="28" height="28" rx="9" fill="currentColor"/></svg>`;
}
