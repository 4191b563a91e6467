/*
 * Holds the JavaScript that connects the page to the native side, and hands it out as text. A page
 * call is packed as JSON with a method name and arguments, posted to the call channel, and the
 * JSON reply is unpacked into a resolved or rejected promise. In the other direction, native code
 * evaluates calls on the shell object, which passes events to the listeners and drags to the hover
 * marks and the drop callback. Both sides share the listener map, the drop callback and the two
 * hover collections inside one closure.
 */
#include "shell/bridge_script.h"

namespace vidmora::shell {

// The view points at a string literal, so it stays valid for the whole program and the caller has
// nothing to free.
std::string_view bridgeScript() {
    // A second run in the same window returns at once and keeps the registered listeners. Hover
    // marks go 50 ms late: if a drag moves from A to B and is back on A after 30 ms, dragOver
    // cancels A's timer and the class never flickers. A drop clears the marks before it looks for
    // a callback, so a refused drop leaves none behind. The emit function walks a copy of the
    // list, so a listener may call on or off meanwhile.
    return R"JS((function () {
  'use strict';
  if (window.vidmora) return;
  var channels = window.webkit.messageHandlers;
  var HOVER_CLASS = 'drop-target-active';
  var listeners = new Map();
  var dropCallback = null;
  var hovered = [];
  // Marked elements the drag has left, each losing its class when its timer runs out.
  var leaving = new Map();

  // Rejections are plain text, whatever failed.
  function asText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  function call(method) {
    var args = Array.prototype.slice.call(arguments, 1);
    var message;
    try {
      message = JSON.stringify({ method: String(method), args: args });
    } catch (err) {
      return Promise.reject(String(method) + ': arguments cannot be sent: ' + asText(err));
    }
    return channels.vidmoraCall.postMessage(message).then(
      function (reply) {
        var answer = JSON.parse(reply);
        if (!answer.ok) throw answer.error;
        return answer.value;
      },
      function (err) {
        throw asText(err);
      });
  }

  function on(name, callback) {
    if (typeof callback !== 'function') return;
    var list = listeners.get(name);
    if (!list) listeners.set(name, (list = []));
    list.push(callback);
  }

  function off(name) {
    listeners.delete(name);
  }

  function isMarked(el) {
    return !!el && el.nodeType === 1 &&
      getComputedStyle(el).getPropertyValue('--drop-target').trim() === 'drop';
  }

  // The element under the point and its ancestors that carry the marker (it is inherited).
  function markedChain(x, y) {
    var chain = [];
    for (var el = document.elementFromPoint(x, y); el && el.nodeType === 1; el = el.parentElement) {
      if (isMarked(el)) chain.push(el);
    }
    return chain;
  }

  function unmarkLater(el) {
    if (leaving.has(el)) return;
    leaving.set(el, setTimeout(function () {
      leaving.delete(el);
      el.classList.remove(HOVER_CLASS);
    }, 50));
  }

  function clearHover() {
    leaving.forEach(function (timer, el) {
      clearTimeout(timer);
      el.classList.remove(HOVER_CLASS);
    });
    leaving.clear();
    hovered.forEach(function (el) { el.classList.remove(HOVER_CLASS); });
    hovered = [];
  }

  var shell = {
    emit: function (name, value) {
      (listeners.get(name) || []).slice().forEach(function (callback) {
        try {
          callback(value);
        } catch (err) {
          console.error('[shell] listener of ' + name + ' failed:', err);
        }
      });
    },
    dragOver: function (x, y) {
      var chain = markedChain(x, y);
      // Leaving one target for another inside the page is a leave like leaving the window.
      hovered.forEach(function (el) {
        if (chain.indexOf(el) < 0) unmarkLater(el);
      });
      chain.forEach(function (el) {
        clearTimeout(leaving.get(el));
        leaving.delete(el);
        el.classList.add(HOVER_CLASS);
      });
      hovered = chain;
    },
    dragLeave: function () {
      hovered.forEach(unmarkLater);
      hovered = [];
    },
    drop: function (x, y, paths) {
      clearHover();
      if (!dropCallback || !isMarked(document.elementFromPoint(x, y))) return false;
      dropCallback(x, y, paths);
      return true;
    },
  };

  var vidmora = Object.freeze({
    call: call,
    on: on,
    off: off,
    onFileDrop: function (callback) { dropCallback = typeof callback === 'function' ? callback : null; },
    offFileDrop: function () { dropCallback = null; },
  });
  Object.defineProperty(window, 'vidmora', { value: vidmora, enumerable: true });
  Object.defineProperty(window, '__vidmoraShell', { value: Object.freeze(shell) });

  // Two animation frames after load, the page's first full frame is on screen.
  window.addEventListener('load', function () {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { channels.vidmoraPainted.postMessage('painted'); });
    });
  }, { once: true });
})();
)JS";
}

}  // namespace vidmora::shell
