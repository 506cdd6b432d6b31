// What the engine tests read back: the runtime loaded as a module, the font, the policy's verdict
// on an injected inline script, and the events that arrived.
import { framework, inApp, onEvent, requireElement } from "./runtime.js";

const probe = { inApp, app: requireElement("#app").textContent, events: [], violations: [] };
window.probe = probe;

document.addEventListener("securitypolicyviolation", (e) => {
  probe.violations.push(e.effectiveDirective);
});
const injected = document.createElement("script");
injected.textContent = "window.inlineScriptRan = true;";
document.head.appendChild(injected);

onEvent("state-changed", (payload) => probe.events.push(payload));
// Registered after onEvent's, so once this one is in place both are.
framework
  ?.listen("state-changed", () => {})
  .then(() => {
    probe.listening = true;
  });

document.fonts.load('16px "Test Mono"').then((faces) => {
  probe.fontFaces = faces.length;
});
probe.moduleLoaded = true;
