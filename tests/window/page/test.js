// The theme the root element carried before this page's own scripts ran.
window.__themeAtStart = document.documentElement.dataset.theme ?? null;
// Records every event the host sends, as the real page's host module would receive them.
window.__events = [];
window.__skiffdropHost = {
  emit(name, payloadText) {
    window.__events.push({ name, payload: JSON.parse(payloadText) });
  },
};
// Replies come as JSON text, which the page reads itself.
window.call = async (call, args) =>
  JSON.parse(await window.webkit.messageHandlers.skiffdrop.postMessage({ call, args: args || {} }));
