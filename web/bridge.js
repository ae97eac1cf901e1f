// The page side of the command and event bridge, injected into every page
// of the program before its own scripts run.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.invoke;
  // The program sends a page only the events it listens to: each name once.
  const announce = handlers && handlers.listen;
  const listeners = new Map();

  // Calls a native command; resolves with its JSON answer, rejects with the
  // error text.
  function invoke(name, args) {
    if (!handler) return Promise.reject('the command bridge is unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(message).then(
      (answer) => {
        try {
          return JSON.parse(answer);
        } catch (error) {
          return Promise.reject('invalid command answer: ' + String(error));
        }
      },
      (error) => Promise.reject(error && error.message !== undefined ? error.message : String(error)));
  }

  // Calls `callback(payload)` for every event `name`; answers a function
  // that stops listening.
  function listen(name, callback) {
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
      if (announce) announce.postMessage(String(name));
    }
    listeners.get(name).add(callback);
    return () => listeners.get(name).delete(callback);
  }

  Object.defineProperty(window, '__movrixEmit', {
    value: (name, payloadJson) => {
      const callbacks = listeners.get(name);
      if (!callbacks) return;
      let payload;
      try {
        payload = JSON.parse(payloadJson);
      } catch (error) {
        return;
      }
      for (const callback of [...callbacks]) {
        try {
          callback(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, 'bridge', { value: Object.freeze({ invoke, listen }) });
})();
