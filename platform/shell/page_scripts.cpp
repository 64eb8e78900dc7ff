#include "platform/shell/page_scripts.hpp"

namespace vael::shell {

// The handler is taken once, before any page script runs, so a page cannot
// swap it out from under the bridge. Answers arrive as JSON text, or as a
// tagged JSON text or a held tag (bridge.cpp); the program's errors as the
// JSON text {"message", "kind"}, which rejects the promise with a frozen
// {message, kind} that reads as its message wherever a text is wanted.
// Anything else rejects with its text, as it came. Of each command the
// result of its last tagged answer is kept, frozen, with the arguments it
// was asked with: the next call with the same arguments says it holds that
// result, and a held answer resolves with it again. page.unsaved(held)
// tells the shell, through a handler of its own, whether the page holds
// typing it has not stored yet.
std::string_view global_interface_script() {
  return R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VAEL__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vael;
  var post = handler && handler.postMessage ? handler.postMessage.bind(handler) : null;
  var edits = handlers && handlers.vaelEdits;
  var tellEdits = edits && edits.postMessage ? edits.postMessage.bind(edits) : null;
  var held = new Map();
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function freeze(value) {
    var todo = [value];
    while (todo.length) {
      var v = todo.pop();
      if (v === null || typeof v !== 'object' || Object.isFrozen(v)) continue;
      Object.freeze(v);
      for (var k in v) todo.push(v[k]);
    }
    return value;
  }
  var errorProto = Object.freeze({ toString: function () { return this.message; } });
  function rejection(e) {
    var text = errorText(e);
    var sent = null;
    try { sent = JSON.parse(text); } catch (ignored) { sent = null; }
    if (!sent || typeof sent !== 'object' || typeof sent.message !== 'string' || typeof sent.kind !== 'string')
      return text;
    var error = Object.create(errorProto);
    error.message = sent.message;
    error.kind = sent.kind;
    return Object.freeze(error);
  }
  function invoke(cmd, args) {
    if (!post) return Promise.reject('command bridge unavailable');
    var name = String(cmd), argsText, message;
    try {
      var sentArgs = args === undefined ? {} : args;
      argsText = JSON.stringify(sentArgs);
      var last = held.get(name);
      var have = last && last.args === argsText ? last : null;
      message = JSON.stringify(have ? { cmd: name, args: sentArgs, held: have.tag } : { cmd: name, args: sentArgs });
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + errorText(e));
    }
    var sent;
    try { sent = Promise.resolve(post(message)); } catch (e) { return Promise.reject(errorText(e)); }
    return sent.then(function (text) {
      if (typeof text !== 'string') return text;
      if (text.charAt(0) === '=') {
        if (have && text === '=' + have.tag) return have.value;
        throw 'command answered with a result this page does not hold';
      }
      if (text.charAt(0) !== '#') return JSON.parse(text);
      var end = text.indexOf('\n');
      var kept = { args: argsText, tag: text.slice(1, end), value: freeze(JSON.parse(text.slice(end + 1))) };
      held.set(name, kept);
      return kept.value;
    }, function (e) { throw rejection(e); });
  }
  // Whether the page holds typing it has not stored yet: the program can
  // then tell, should the page's process or the display go, what was lost.
  function unsaved(held) {
    if (tellEdits) try { tellEdits(held ? 'unsaved' : 'stored'); } catch (ignored) { /* the shell is going */ }
  }
  var api = { core: Object.freeze({ invoke: invoke }), page: Object.freeze({ unsaved: unsaved }) };
  Object.defineProperty(window, '__VAEL__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";
}

std::string_view autostart_script() {
  return R"JS((function () {
  'use strict';
  var api = window.__VAEL__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  api.autostart = Object.freeze({
    enable: function () { return invoke('plugin:autostart|enable'); },
    disable: function () { return invoke('plugin:autostart|disable'); },
    isEnabled: function () { return invoke('plugin:autostart|is_enabled'); }
  });
})();
)JS";
}

std::string_view barcode_scanner_script() {
  return R"JS((function () {
  'use strict';
  var api = window.__VAEL__;
  if (!api || !api.core) return;
  var invoke = api.core.invoke;
  api.barcodeScanner = Object.freeze({
    scan: function (options) { return invoke('plugin:barcode-scanner|scan', options || {}); },
    cancel: function () { return invoke('plugin:barcode-scanner|cancel'); },
    checkPermissions: function () { return invoke('plugin:barcode-scanner|check_permissions'); },
    requestPermissions: function () { return invoke('plugin:barcode-scanner|request_permissions'); },
    openAppSettings: function () { return invoke('plugin:barcode-scanner|open_app_settings'); },
    vibrate: function (options) { return invoke('plugin:barcode-scanner|vibrate', options || {}); }
  });
})();
)JS";
}

}  // namespace vael::shell
