// Stand-in for the desktop shell's `window.vidmora` bridge.
//
// A classic script (no imports or exports) so the same file serves the unit
// tests (imported for its side effect), the browser tests (injected before
// the page with addInitScript) and `npm run dev` (a plain <script> tag).
// It only defines `VidmoraFakeBridge.create(options)`; whoever loads it
// decides whether to install the result as `window.vidmora`.
(function (root) {
  'use strict';

  var DEFAULT_ANSWERS = {
    SelectVideoFile: '',
    SelectOutputFolder: '',
    Convert: { video_path: '', vtt_path: '', error: '' },
    GetConversionProgress: { progress: 0, status: '', error: '' },
    GetServerConfig: {
      port: 8765,
      media_folder: '',
      server_url: 'http://127.0.0.1:8765',
      server_error: '',
    },
    SetServerConfig: undefined,
    SelectMediaFolder: '',
    UsingBundledFFmpeg: false,
    EnqueueConversions: [],
    GetConversions: [],
    CancelConversion: undefined,
    CancelAllConversions: undefined,
    ShowInFolder: undefined,
    SelectVideoFiles: [],
  };

  var DROP_HOVER_CLASS = 'drop-target-active';

  // Values cross the real bridge as JSON, so the page never shares objects
  // with the back end.
  function viaJSON(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function isMarked(el) {
    return (
      !!el &&
      el.nodeType === 1 &&
      root.getComputedStyle(el).getPropertyValue('--drop-target').trim() === 'drop'
    );
  }

  function markedChain(el) {
    var chain = [];
    for (var node = el; node && node.nodeType === 1; node = node.parentElement) {
      if (isMarked(node)) chain.push(node);
    }
    return chain;
  }

  // jsdom has no layout, so there is no point to test against: drops are
  // then delivered as if they landed on a target.
  function canHitTest() {
    return (
      typeof document !== 'undefined' &&
      typeof document.elementFromPoint === 'function' &&
      !/jsdom/i.test((root.navigator && root.navigator.userAgent) || '')
    );
  }

  function create(options) {
    options = options || {};
    var calls = [];
    var answers = {};
    var held = {};
    var waiting = [];
    var listeners = {};
    var dropCallback = null;
    var hovered = [];
    var leaveTimer = null;

    function answer(method, args) {
      var a = answers[method];
      if (a) {
        if (a.kind === 'reject') return Promise.reject(a.reason);
        if (a.kind === 'fn') {
          try {
            return Promise.resolve(a.fn.apply(null, args)).then(viaJSON);
          } catch (err) {
            return Promise.reject(err);
          }
        }
        return Promise.resolve(viaJSON(a.value));
      }
      if (Object.prototype.hasOwnProperty.call(DEFAULT_ANSWERS, method)) {
        return Promise.resolve(viaJSON(DEFAULT_ANSWERS[method]));
      }
      return Promise.reject('unknown method ' + method);
    }

    function clearHover() {
      hovered.forEach(function (el) {
        el.classList.remove(DROP_HOVER_CLASS);
      });
      hovered = [];
    }

    var bridge = {
      // --- the shell's interface, as the page sees it ---
      call: function (method) {
        var args = Array.prototype.slice.call(arguments, 1);
        calls.push({ method: method, args: viaJSON(args) });
        if (held[method]) {
          return new Promise(function (resolve, reject) {
            var entry = { method: method, args: args };
            entry.resolve = function (v) {
              waiting.splice(waiting.indexOf(entry), 1);
              resolve(viaJSON(v));
            };
            entry.reject = function (r) {
              waiting.splice(waiting.indexOf(entry), 1);
              reject(r);
            };
            waiting.push(entry);
          });
        }
        return answer(method, args);
      },
      on: function (name, cb) {
        (listeners[name] = listeners[name] || []).push(cb);
      },
      off: function (name) {
        delete listeners[name];
      },
      onFileDrop: function (cb) {
        dropCallback = cb;
      },
      offFileDrop: function () {
        dropCallback = null;
      },

      // --- controls for tests and the dev page ---
      calls: calls,
      callsOf: function (method) {
        return calls
          .filter(function (c) {
            return c.method === method;
          })
          .map(function (c) {
            return c.args;
          });
      },
      resolveWith: function (method, value) {
        delete held[method];
        answers[method] = { kind: 'value', value: value };
        return bridge;
      },
      // Rejections are plain text unless the caller passes something else,
      // because that is what the shell delivers.
      rejectWith: function (method, reason) {
        delete held[method];
        answers[method] = { kind: 'reject', reason: reason };
        return bridge;
      },
      answerWith: function (method, fn) {
        delete held[method];
        answers[method] = { kind: 'fn', fn: fn };
        return bridge;
      },
      // Later calls of the method stay open until settled through pending().
      hold: function (method) {
        held[method] = true;
        return bridge;
      },
      pending: function (method) {
        return waiting.filter(function (w) {
          return method === undefined || w.method === method;
        });
      },
      emit: function (name, value) {
        var cbs = (listeners[name] || []).slice();
        cbs.forEach(function (cb) {
          cb(viaJSON(value));
        });
        return cbs.length;
      },
      listenerCount: function (name) {
        return (listeners[name] || []).length;
      },
      hasDropCallback: function () {
        return dropCallback !== null;
      },
      // Like the shell: only drops on an element marked with
      // `--drop-target: drop` reach the callback.
      drop: function (x, y, paths) {
        clearHover();
        if (!dropCallback) return false;
        if (canHitTest() && !isMarked(document.elementFromPoint(x, y))) return false;
        dropCallback(x, y, viaJSON(paths));
        return true;
      },
      dragOver: function (x, y) {
        if (leaveTimer) clearTimeout(leaveTimer);
        leaveTimer = null;
        var chain = canHitTest() ? markedChain(document.elementFromPoint(x, y)) : [];
        hovered.forEach(function (el) {
          if (chain.indexOf(el) < 0) el.classList.remove(DROP_HOVER_CLASS);
        });
        chain.forEach(function (el) {
          el.classList.add(DROP_HOVER_CLASS);
        });
        hovered = chain;
        return chain.length > 0;
      },
      dragLeave: function () {
        if (leaveTimer) clearTimeout(leaveTimer);
        leaveTimer = setTimeout(clearHover, 50);
      },
    };

    if (options.answers) {
      Object.keys(options.answers).forEach(function (m) {
        bridge.resolveWith(m, options.answers[m]);
      });
    }
    if (options.fakeQueue) bridge.queue = createFakeQueue(bridge);
    if (options.simulate) simulate(bridge);
    return bridge;
  }

  var VIDEO_EXTENSIONS = /\.(mp4|mkv|mov|avi|webm|wmv|flv|m4v|mpeg|mpg)$/i;

  // A pretend conversion queue with the back end's rules: one item runs at a
  // time, each tick of `step()` moves it on, time left is known after 5 s.
  // Sources: a name with a video extension is a file ("fail" in it fails at
  // 40 %, ".mp4" is copied in one step); a name without an extension is a
  // folder holding "Episode 1.mkv" and "Episode 2.mkv" ("empty" in it: none);
  // any other name is not a video file.
  function createFakeQueue(bridge) {
    var items = [];
    var nextId = 1;
    var snapshot = { progress: 0, status: '', error: '' };

    function copy() {
      return viaJSON(
        items.map(function (i) {
          var out = Object.assign({}, i);
          delete out.outDir;
          return out;
        }),
      );
    }
    function changed() {
      bridge.emit('conversions:changed', copy());
    }
    function running() {
      return items.filter(function (i) {
        return i.state === 'converting';
      })[0];
    }
    function busy(it) {
      return it.state === 'waiting' || it.state === 'converting';
    }
    function row(path, state, error) {
      return {
        id: nextId++,
        path: path,
        state: state,
        progress: 0,
        elapsed_seconds: 0,
        remaining_seconds: null,
        copied: false,
        video_path: '',
        vtt_path: '',
        error: error || '',
        outDir: '',
      };
    }
    function startNext() {
      if (running()) return;
      var next = items.filter(function (i) {
        return i.state === 'waiting';
      })[0];
      if (!next) return;
      next.state = 'converting';
      snapshot = { progress: 0, status: 'converting', error: '' };
    }
    function end(it, state, error) {
      it.state = state;
      it.remaining_seconds = null;
      it.error = error || '';
      if (state === 'done') {
        it.progress = 100;
        var base = it.path.replace(/\.[^./\\]*$/, '');
        if (it.outDir) base = it.outDir + '/' + base.split('/').pop();
        it.video_path = base + '.mp4';
        it.vtt_path = /subs/i.test(it.path) ? base + '.vtt' : '';
        snapshot = { progress: 100, status: 'done', error: '' };
        var done = { video_path: it.video_path };
        if (it.vtt_path) done.vtt_path = it.vtt_path;
        bridge.emit('conversion:done', done);
      } else {
        snapshot = { progress: snapshot.progress, status: 'error', error: it.error };
        bridge.emit('conversion:done', { error: it.error });
      }
    }
    function expand(paths) {
      var out = [];
      paths.forEach(function (p) {
        var name = p.split('/').pop();
        if (VIDEO_EXTENSIONS.test(name)) out.push({ path: p });
        else if (name.indexOf('.') >= 0) out.push({ path: p, error: 'not a video file' });
        else if (/empty/i.test(name)) out.push({ path: p, error: 'no video files in this folder' });
        else out.push({ path: p + '/Episode 1.mkv' }, { path: p + '/Episode 2.mkv' });
      });
      return out;
    }
    function duplicate(path, outDir) {
      return items.some(function (i) {
        return busy(i) && i.path === path && i.outDir === outDir;
      });
    }
    function add(sources, outDir) {
      if (!running() && !items.some(busy)) items = [];
      var ids = sources.map(function (s) {
        var dir = outDir || s.path.replace(/\/[^/]*$/, '');
        var it = s.error
          ? row(s.path, 'failed', s.error)
          : duplicate(s.path, dir)
            ? row(s.path, 'failed', 'Already queued for the same output folder')
            : row(s.path, 'waiting');
        it.outDir = dir;
        items.push(it);
        return it.id;
      });
      startNext();
      changed();
      return ids;
    }

    var queue = {
      items: copy,
      snapshot: function () {
        return viaJSON(snapshot);
      },
      enqueue: function (paths, outDir) {
        return add(expand(paths || []), outDir);
      },
      convert: function (input, outDir) {
        if (!input) return { video_path: '', vtt_path: '', error: 'No input file selected' };
        var dir = outDir || input.replace(/\/[^/]*$/, '');
        if (duplicate(input, dir)) {
          return { video_path: '', vtt_path: '', error: 'Already queued for the same output folder' };
        }
        add([{ path: input }], outDir);
        return { video_path: '', vtt_path: '', error: '' };
      },
      cancel: function (id) {
        var it = items.filter(function (i) {
          return i.id === id;
        })[0];
        if (!it) return Promise.reject('no conversion with id ' + id);
        if (it.state === 'converting') {
          end(it, 'cancelled', 'conversion cancelled');
          startNext();
        } else {
          items.splice(items.indexOf(it), 1);
        }
        changed();
      },
      cancelAll: function () {
        var it = running();
        items = it ? [it] : [];
        if (it) end(it, 'cancelled', 'conversion cancelled');
        changed();
      },
      showInFolder: function (id) {
        var it = items.filter(function (i) {
          return i.id === id;
        })[0];
        if (!it) return Promise.reject('no conversion with id ' + id);
        if (it.state !== 'done') return Promise.reject('conversion ' + id + ' has no output yet');
      },
      // Half a second of the running conversion.
      step: function () {
        var it = running();
        if (!it) return;
        it.elapsed_seconds += 0.5;
        var next = /\.mp4$/i.test(it.path) ? 100 : Math.min(100, it.progress + 6);
        if (/fail/i.test(it.path) && next > 40) {
          end(it, 'failed', 'ffmpeg: exit status 1\nInvalid data found when processing input');
        } else {
          it.progress = next;
          snapshot = { progress: next, status: 'converting', error: '' };
          bridge.emit('conversion:progress', next);
          if (it.elapsed_seconds >= 5) {
            it.remaining_seconds = (it.elapsed_seconds * (100 - next)) / next;
          }
          if (next >= 100) {
            it.copied = /\.mp4$/i.test(it.path);
            end(it, 'done');
          }
        }
        startNext();
        changed();
      },
    };

    bridge.answerWith('EnqueueConversions', queue.enqueue);
    bridge.answerWith('GetConversions', queue.items);
    bridge.answerWith('CancelConversion', queue.cancel);
    bridge.answerWith('CancelAllConversions', queue.cancelAll);
    bridge.answerWith('ShowInFolder', queue.showInFolder);
    bridge.answerWith('Convert', queue.convert);
    bridge.answerWith('GetConversionProgress', queue.snapshot);
    return queue;
  }

  // A pretend back end for working on the page alone: pickers give sample
  // paths and a fake queue (above) runs conversions that report progress by
  // event and by poll, moved on every 500 ms.
  function simulate(bridge) {
    bridge.resolveWith('SelectVideoFile', '/Users/demo/Movies/Holiday Trip.mkv');
    bridge.resolveWith('SelectVideoFiles', [
      '/Users/demo/Movies/Holiday Trip.mkv',
      '/Users/demo/Movies/Beach.mp4',
    ]);
    bridge.resolveWith('SelectOutputFolder', '/Users/demo/Movies/Converted');
    bridge.resolveWith('SelectMediaFolder', '/Users/demo/Movies');
    bridge.resolveWith('UsingBundledFFmpeg', true);
    var queue = createFakeQueue(bridge);
    setInterval(queue.step, 500);

    // The browser cannot tell the page a dropped file's path, so the dev
    // page gets a made-up folder in front of the file's name.
    if (typeof document !== 'undefined') {
      document.addEventListener('dragover', function (e) {
        e.preventDefault();
        bridge.dragOver(e.clientX, e.clientY);
      });
      document.addEventListener('dragleave', function () {
        bridge.dragLeave();
      });
      document.addEventListener('drop', function (e) {
        e.preventDefault();
        var files = Array.prototype.slice.call((e.dataTransfer && e.dataTransfer.files) || []);
        bridge.drop(
          e.clientX,
          e.clientY,
          files.map(function (f) {
            return '/Users/demo/Dropped/' + f.name;
          }),
        );
      });
    }
  }

  root.VidmoraFakeBridge = { create: create, DEFAULT_ANSWERS: DEFAULT_ANSWERS };
})(globalThis);
