// Records every event the host sends, as the real page's host module would receive them.
window.__events = [];
window.__skiffdropHost = {
  emit(name, payloadText) {
    window.__events.push({ name, payload: JSON.parse(payloadText) });
  },
};
window.call = (call, args) => window.webkit.messageHandlers.skiffdrop.postMessage({ call, args: args || {} });
