// The page side of the shell, injected before the page's own scripts. Requests go to the back end
// by the script message handler "pellumbrax" (or by POST to /__ipc when the payload is raw
// bytes); replies, channel messages and events come back as calls of the functions below.
(function () {
  "use strict";
  if (window.__PELLUMBRAX__) return;
  var CHANNEL = "__pellumbraxChannel";
  var nextId = 1;
  var pending = new Map(); // call id -> { resolve, reject, channels }
  var channels = new Map(); // channel id -> callback
  var listeners = new Map(); // event name -> Set of callbacks

  function isBytes(value) {
    return value instanceof Uint8Array || value instanceof ArrayBuffer;
  }

  function text(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function fromBase64(b64) {
    var raw = atob(b64);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function send(kind, name, payload, extra) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var used = [];
      var entry = { resolve: resolve, reject: reject, channels: used };
      try {
        if (isBytes(payload)) {
          var meta = JSON.stringify({ kind: kind, id: id, name: String(name), args: extra || {} });
          pending.set(id, entry);
          fetch("/__ipc?m=" + encodeURIComponent(meta), { method: "POST", body: payload }).then(
            function (response) {
              if (!response.ok && pending.delete(id)) reject("IPC request failed: " + response.status);
            },
            function (error) {
              if (pending.delete(id)) reject(text(error));
            },
          );
          return;
        }
        var args = payload === undefined || payload === null ? {} : payload;
        var body = JSON.stringify({ kind: kind, id: id, name: String(name), args: args }, function (key, value) {
          if (value && typeof value === "object" && typeof value[CHANNEL] === "number") used.push(value[CHANNEL]);
          return value;
        });
        pending.set(id, entry);
        window.webkit.messageHandlers.pellumbrax.postMessage(body);
      } catch (error) {
        pending.delete(id);
        reject(text(error));
      }
    });
  }

  var api = Object.freeze({
    invoke: function (name, payload) {
      return send("invoke", name, payload);
    },
    shell: function (operation, payload, args) {
      return send("shell", operation, payload, args);
    },
    channel: function (callback) {
      var id = nextId++;
      channels.set(id, callback);
      return id;
    },
    listen: function (event, callback) {
      var set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return function () {
        set.delete(callback);
      };
    },
    emit: function (event, payload) {
      return send("shell", "event.emit", { event: String(event), payload: payload === undefined ? null : payload });
    },
    __reply: function (id, ok, value, bytes) {
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      entry.channels.forEach(function (c) {
        channels.delete(c);
      });
      if (ok) entry.resolve(bytes ? fromBase64(value) : value);
      else entry.reject(value);
    },
    __channel: function (id, message) {
      var callback = channels.get(id);
      if (callback) callback(message);
    },
    __event: function (event, payload) {
      var set = listeners.get(event);
      if (set) Array.from(set).forEach(function (cb) { cb(payload); });
    },
  });
  Object.defineProperty(window, "__PELLUMBRAX__", { value: api, writable: false, configurable: false });
})();
