// Talks to the installed Kest host the way the Kest extension does, once, when the
// browser starts the extension: status first, then a capture whose text carries
// the status reply (so the test can see both round trips in the archive).
const HOST = 'dev.kest.memory';

function send(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : '';
      resolve({reply, error});
    });
  });
}

(async () => {
  const status = await send({id: 'status-1', protocol: 1, action: 'status'});
  await send({
    id: 'capture-1',
    protocol: 1,
    action: 'capture',
    project: {name: 'chromium-e2e', workspace_id: ''},
    url: 'https://chatgpt.com/c/chromium-e2e',
    title: 'Chromium native messaging',
    messages: [{id: 'status-reply', role: 'user', text: 'status reply: ' + JSON.stringify(status)}],
  });
})();
