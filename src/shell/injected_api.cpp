/*
 * Builds the JavaScript that gives the page its `__BRASK__` object: a fixed script with the
 * endpoint addresses filled in and, after a failed storage start, a warning added at the end. In
 * the page, `invoke` posts the command name, a newline and the JSON arguments to the WebKit
 * message handler, and the first character of the reply tells a result ("1"), an error ("0") or a
 * ticket ("2"). Events enter through `__BRASK_DELIVER__` as a JSON array of name and payload
 * pairs. Answers and events share the queue `held`, so nothing may bypass `inOrder` while a
 * ticket's text is being fetched.
 */
#include "shell/injected_api.hpp"

#include <nlohmann/json.hpp>

#include "net/endpoints.hpp"
#include "storage/startup.hpp"

namespace quorvi::shell {

namespace {

// Kept as plain ES5 so it runs before any page code, whatever the page's own scripts do.
constexpr std::string_view kSource = R"JS((function () {
  'use strict';
  if (window.top !== window.self) return;
  if (window.location.protocol !== 'brask:' || window.location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__BRASK__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.brask;
  if (!channel || typeof channel.postMessage !== 'function') return;
  var postMessage = channel.postMessage;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function decode(reply) {
    if (typeof reply === 'string' && reply.length > 0) {
      var tag = reply.charAt(0);
      if (tag === '1') return JSON.parse(reply.slice(1));
      if (tag === '0') throw reply.slice(1);
    }
    throw 'the shell answered an invalid reply';
  }

  function send(cmd, args) {
    var text;
    try {
      var json = JSON.stringify(args);
      text = cmd + '\n' + (json === undefined ? 'null' : json);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    var pending;
    try {
      pending = Promise.resolve(postMessage.call(channel, text));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return pending.then(function (reply) {
      if (!holding && held.length === 0 && !isTicket(reply)) return decode(reply);
      return new Promise(function (resolve, reject) {
        inOrder(function () { settle(reply, resolve, reject); });
      });
    }, function (e) { throw errorText(e); });
  }

  // Answers and events are taken in the order the shell sent them. A large answer comes
  // as a ticket, "2" and a key, whose text is fetched from the app's origin: until it is
  // in, later answers and events wait behind it, and then follow one per task, as they
  // would have arrived.
  var fetchTicket = window.fetch.bind(window);
  // A ticket's text may come packed (raw deflate), said by its type.
  var packedType = 'application/x-brask-deflate';
  var TicketResponse = window.Response;
  var Inflater = window.DecompressionStream;
  var held = [];
  var holding = false;
  var stepper = new MessageChannel();
  stepper.port1.onmessage = function () {
    if (holding || held.length === 0) return;
    held.shift()();
    if (!holding && held.length > 0) stepper.port2.postMessage(null);
  };
  function isTicket(reply) {
    return typeof reply === 'string' && reply.charAt(0) === '2';
  }
  function inOrder(step) {
    if (holding || held.length > 0) held.push(step);
    else step();
  }
  function settle(reply, resolve, reject) {
    if (!isTicket(reply)) {
      try {
        resolve(decode(reply));
      } catch (e) {
        reject(e);
      }
      return;
    }
    holding = true;
    fetchTicket('/__brask/answer/' + encodeURIComponent(reply.slice(1)), { cache: 'no-store' })
      .then(function (response) {
        if (!response.ok) throw 'the call was dropped';
        if (response.headers.get('Content-Type') !== packedType) return response.text();
        return new TicketResponse(response.body.pipeThrough(new Inflater('deflate-raw'))).text();
      })
      .then(decode)
      .then(resolve, function (e) { reject(errorText(e)); })
      .then(function () {
        holding = false;
        stepper.port2.postMessage(null);
      });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd.indexOf('\n') !== -1) {
      return Promise.reject('invoke: the command name must be a single-line string');
    }
    return send(cmd, args === undefined ? {} : args);
  }

  // Events are held by the shell until the page says it is ready: at its first
  // subscription (the bridge subscribes while it installs) or at the load event.
  var readySent = false;
  function ready() {
    if (readySent) return;
    readySent = true;
    send('brask:ready', {}).catch(function () {});
  }
  window.addEventListener('load', ready);

  var listeners = new Map();  // event name -> Set of {handler}

  function subscribe(event, handler) {
    var name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    var entry = { handler: handler };
    var set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(entry);
    ready();
    var released = false;
    return Promise.resolve(function release() {
      if (released) return;
      released = true;
      var current = listeners.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(name);
    });
  }

  function deliver(text) {
    inOrder(function () { deliverNow(text); });
  }

  function deliverNow(text) {
    var batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!Array.isArray(batch)) return;
    for (var i = 0; i < batch.length; i++) {
      var name = batch[i][0];
      var set = listeners.get(name);
      if (!set || set.size === 0) continue;
      var entries = Array.from(set);
      for (var j = 0; j < entries.length; j++) {
        if (!set.has(entries[j])) continue;
        try {
          entries[j].handler(batch[i][1]);
        } catch (e) {
          console.error('[brask] event handler failed', name, e);
        }
      }
    }
  }

  function startDragging() {
    return send('brask:start_dragging', {}).then(function () {});
  }

  function onDragDropEvent(handler) {
    return subscribe('brask://drag-drop', handler);
  }

  // Channels: a command argument through which the back end sends bodies to the page,
  // in order. Each body arrives as bytes (a Uint8Array), handed to `onmessage`.
  var nextChannelId = 1;
  function fromBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  function Channel(onmessage) {
    if (!(this instanceof Channel)) return new Channel(onmessage);
    var self = this;
    var id = nextChannelId++;
    Object.defineProperty(this, 'id', { value: id, enumerable: true });
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    subscribe('brask://channel/' + id, function (payload) {
      if (typeof payload !== 'string' || typeof self.onmessage !== 'function') return;
      self.onmessage(fromBase64(payload));
    });
  }
  Channel.prototype.toJSON = function () { return { channel: this.id }; };

  var api = Object.freeze({
    endpoints: Object.freeze(/*ENDPOINTS*/),
    invoke: invoke,
    listen: subscribe,
    Channel: Channel,
    window: Object.freeze({ startDragging: startDragging, onDragDropEvent: onDragDropEvent })
  });
  Object.defineProperty(window, '__BRASK__', { value: api, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, '__BRASK_DELIVER__', { value: deliver, writable: false, enumerable: false, configurable: false });

  // Drag regions: a primary single press inside [data-brask-drag-region] that is not on
  // a control moves the window.
  var NO_DRAG = 'button, a, input, textarea, select, [data-no-drag]';
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || event.detail !== 1) return;
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    if (!target || typeof target.closest !== 'function') return;
    if (!target.closest('[data-brask-drag-region]')) return;
    if (target.closest(NO_DRAG)) return;
    startDragging().catch(function () {});
  }, true);
})();
)JS";

}  // namespace

// Builds a new string on each call from the addresses and the start fault as they are at that
// moment; text handed out earlier does not change. The table starts as an explicit object so that
// an empty one is written as `{}`, where a default JSON value would give `null`. An entry `a` with
// the address `x` becomes `{"a":"x"}`, and the script then holds `Object.freeze({"a":"x"})`. A
// name that came twice would keep its first place and take the later address.
std::string injected_api_source() {
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();
  for (const auto& entry : net::endpoints::all()) {
    endpoints[std::string(entry.name)] = net::endpoints::address(entry.name);
  }
  // ASCII-only JSON is a valid script expression whatever the addresses hold.
  const std::string json = endpoints.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The script is constant data, so the marker is replaced in a copy. The marker must stand in the
  // script exactly as spelled below: if it is missing, `find` answers `npos` and `replace` throws
  // `std::out_of_range`. Only the first match is replaced, so the same text must not appear
  // earlier in the script, not even in a comment. The JSON goes in without quotes, because it is
  // read there as an object literal and not parsed from a string.
  std::string source(kSource);
  constexpr std::string_view kMark = "/*ENDPOINTS*/";
  source.replace(source.find(kMark), kMark.size(), json);
  // Storage that could not be opened at start reaches the page the way a failed back-end
  // call does: as a queued compat warning, which the page shell turns into a notice as
  // soon as it mounts (an event could come before anything listens).
  if (const auto fault = storage::startup::start_fault()) {
    // Each inner pair begins with a string, which is what makes the library read the list as an
    // object; one pair without a string in front would turn the whole record into an array of
    // arrays. A fault text of `disk full` gives
    // `{"method":"storage","reason":"backend-error","error":"disk
    // full","fallbackUsed":false,"runtimeAvailable":true}`, with the keys in the order written
    // here.
    const nlohmann::ordered_json record{{"method", "storage"},
                                        {"reason", "backend-error"},
                                        {"error", *fault},
                                        {"fallbackUsed", false},
                                        {"runtimeAvailable", true}};
    // The record becomes the argument of `push` directly, as a script expression. Bytes in the
    // fault text that are not valid UTF-8 are replaced, since `dump` would otherwise throw and the
    // caller would get no script at all, API included. The array check keeps warnings that an
    // earlier script has queued. This is a function of its own, so the early returns in the API
    // function do not skip it.
    source += "\n(function () { var w = window; if (!Array.isArray(w.__quorviCompatWarnings)) "
              "w.__quorviCompatWarnings = []; w.__quorviCompatWarnings.push(" +
              record.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "); })();\n";
  }
  // The text is meant to run once in each document. A second run in the same document would leave
  // the API as it is, because the first function stops when `__BRASK__` exists, but would push the
  // warning again. In a new document the listeners, the ready flag and the held queue start afresh
  // and channel ids count from 1 again, so an id alone does not tell apart channels of two
  // documents.
  return source;
}

}  // namespace quorvi::shell
