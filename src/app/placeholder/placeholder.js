// Stands in for the real page in builds without frontend/: shows that the window, the page
// scheme and the bridge work by asking the back end for this device's identity.
const status = document.getElementById('status');
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.skiffdrop;
if (!handler) {
  status.textContent = 'The window shell is not available';
} else {
  handler
    .postMessage({ call: 'get_device_presence_info', args: {} })
    .then((reply) => {
      status.textContent = reply.ok
        ? `${reply.value.device_name} · ${reply.value.ip}:${reply.value.port}`
        : `The back end answered: ${reply.error}`;
    })
    .catch((error) => {
      status.textContent = `The window shell refused the call: ${error}`;
    });
}
window.__skiffdropHost = { emit() {} };
