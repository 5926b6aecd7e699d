// The theme the root element carried before this page's own scripts ran.
window.__themeAtStart = document.documentElement.dataset.theme ?? null;
// Records every event the host sends, as the real page's host module would receive them.
window.__events = [];
// For each event, the script run that brought it: events of one run share a number.
window.__eventRuns = [];
let run = 0;
let runOpen = false;
window.__skiffdropHost = {
  emit(name, payloadText) {
    if (!runOpen) {
      runOpen = true;
      run += 1;
      queueMicrotask(() => {
        runOpen = false;
      });
    }
    window.__eventRuns.push(run);
    window.__events.push({ name, payload: JSON.parse(payloadText) });
  },
};
// Replies come as JSON text, which the page reads itself.
window.call = async (call, args) =>
  JSON.parse(await window.webkit.messageHandlers.skiffdrop.postMessage({ call, args: args || {} }));
