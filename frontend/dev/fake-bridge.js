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
      announced_as: 'brenvik-mac',
      announce_error: '',
    },
    SetServerConfig: undefined,
    SelectMediaFolder: '',
    UsingBundledFFmpeg: false,
    OpenServerPage: undefined,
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
    var queue = null;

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
      if (queue.answers[method]) {
        try {
          return Promise.resolve(viaJSON(queue.answers[method].apply(null, args)));
        } catch (err) {
          return Promise.reject(err);
        }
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

    queue = createQueue(bridge);
    bridge.queue = queue.controls;

    if (options.answers) {
      Object.keys(options.answers).forEach(function (m) {
        bridge.resolveWith(m, options.answers[m]);
      });
    }
    if (options.simulate) simulate(bridge);
    return bridge;
  }

  // ---------------------------------------------------------------------------
  // The conversion queue: EnqueueConversions, ClassifyPaths, GetConversions, CancelConversion,
  // CancelAllConversions, ShowInFolder and the event conversions:changed, modelled
  // on the back end's rules (one item converting at a time, a folder gives its
  // videos by name, anything else a failed row with its reason). Methods
  // answered through resolveWith/answerWith/hold take precedence. Tests drive the
  // rows through `bridge.queue`.
  // ---------------------------------------------------------------------------
  var QUEUE_VIDEO_EXTENSIONS = [
    '.mp4', '.mkv', '.mov', '.avi', '.webm', '.wmv', '.flv', '.m4v', '.mpeg', '.mpg',
  ];

  function isQueueVideo(path) {
    return QUEUE_VIDEO_EXTENSIONS.indexOf(path.slice(path.lastIndexOf('.')).toLowerCase()) >= 0;
  }

  function createQueue(bridge) {
    var rows = [];
    var nextId = 1;
    var folders = {};
    var missing = [];
    var shown = [];
    var snapshot = { progress: 0, status: '', error: '' };

    function isActive(r) {
      return r.state === 'waiting' || r.state === 'converting';
    }
    function find(id) {
      for (var i = 0; i < rows.length; i++) if (rows[i].id === id) return rows[i];
      return null;
    }
    function makeRow(path, outDir, state, error) {
      return {
        id: nextId++,
        path: path,
        output_dir: outDir || path.slice(0, path.lastIndexOf('/')),
        state: state,
        progress: 0,
        elapsed_seconds: 0,
        remaining_seconds: null,
        copied: false,
        video_path: '',
        vtt_path: '',
        error: error || '',
      };
    }
    function startNext() {
      if (rows.some(function (r) { return r.state === 'converting'; })) return;
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].state === 'waiting') {
          rows[i].state = 'converting';
          return;
        }
      }
    }
    // Rows as the page sees them (the output folder is the fake's own note).
    function view() {
      return rows.map(function (r) {
        var copy = {};
        Object.keys(r).forEach(function (k) {
          if (k !== 'output_dir') copy[k] = r[k];
        });
        return copy;
      });
    }
    // Ends as the back end ends a cancelled run, events included.
    function cancelRunning(r) {
      r.state = 'cancelled';
      r.error = 'conversion cancelled';
      r.remaining_seconds = null;
      snapshot = { progress: r.progress, status: 'error', error: r.error };
      bridge.emit('conversion:done', { error: r.error });
    }
    function emitChanged() {
      bridge.emit('conversions:changed', view());
    }

    var answers = {
      EnqueueConversions: function (paths, outDir) {
        var ids = [];
        (paths || []).forEach(function (path) {
          var added = [];
          if (Object.prototype.hasOwnProperty.call(folders, path)) {
            var videos = folders[path].filter(isQueueVideo).sort();
            if (videos.length === 0) added.push(makeRow(path, outDir, 'failed', 'no video files in this folder'));
            videos.forEach(function (name) {
              added.push(makeRow(path + '/' + name, outDir, 'waiting'));
            });
          } else if (missing.indexOf(path) >= 0) {
            added.push(makeRow(path, outDir, 'failed', 'no such file or folder'));
          } else if (!isQueueVideo(path)) {
            added.push(makeRow(path, outDir, 'failed', 'not a video file'));
          } else {
            added.push(makeRow(path, outDir, 'waiting'));
          }
          added.forEach(function (r) {
            var dup = r.state === 'waiting' && rows.some(function (o) {
              return isActive(o) && o.path === r.path && o.output_dir === r.output_dir;
            });
            if (dup) {
              r.state = 'failed';
              r.error = 'Already queued for the same output folder';
            }
            rows.push(r);
            ids.push(r.id);
          });
        });
        startNext();
        emitChanged();
        return ids;
      },
      // Only looks: a folder the fake knows, a video by its name, a path marked
      // missing, else another kind of file.
      ClassifyPaths: function (paths) {
        if (!Array.isArray(paths)) throw 'ClassifyPaths: argument 1 must be a list of paths';
        return paths.map(function (path) {
          var kind = 'other';
          if (Object.prototype.hasOwnProperty.call(folders, path)) kind = 'folder';
          else if (missing.indexOf(path) >= 0) kind = 'missing';
          else if (isQueueVideo(path)) kind = 'video';
          return { path: path, kind: kind };
        });
      },
      GetConversions: function () {
        return view();
      },
      CancelConversion: function (id) {
        var r = find(id);
        if (!r) throw 'no conversion with id ' + id;
        if (r.state === 'converting') {
          cancelRunning(r);
        } else {
          rows.splice(rows.indexOf(r), 1);
        }
        startNext();
        emitChanged();
        return undefined;
      },
      CancelAllConversions: function () {
        rows = rows.filter(function (r) { return r.state === 'converting'; });
        rows.forEach(cancelRunning);
        emitChanged();
        return undefined;
      },
      ShowInFolder: function (id) {
        var r = find(id);
        if (!r) throw 'no conversion with id ' + id;
        if (r.state !== 'done') throw 'conversion ' + id + ' has no output yet';
        shown.push(r.video_path);
        return undefined;
      },
    };

    return {
      answers: answers,
      controls: {
        // A folder the fake knows, with the names of the files in it.
        addFolder: function (path, names) {
          folders[path] = names.slice();
        },
        // A path that is not there.
        addMissing: function (path) {
          missing.push(path);
        },
        // Adds a row as Convert does in the back end; gives its id.
        add: function (path, state) {
          var r = makeRow(path, '', state || 'converting');
          rows.push(r);
          emitChanged();
          return r.id;
        },
        // Changes a row and tells the page, as the back end would.
        update: function (id, patch) {
          var r = find(id);
          Object.keys(patch).forEach(function (k) {
            r[k] = patch[k];
          });
          if (!isActive(r)) startNext();
          emitChanged();
        },
        rows: view,
        shown: shown,
        // Convert as the back end runs it: the queue's one-file case, with the
        // single progress record and its two events.
        convert: function (input, outDir) {
          if (!input) return { video_path: '', vtt_path: '', error: 'No input file selected' };
          var r = makeRow(input, outDir, 'waiting');
          var dup = rows.some(function (o) {
            return isActive(o) && o.path === r.path && o.output_dir === r.output_dir;
          });
          if (dup) return { video_path: '', vtt_path: '', error: 'Already queued for the same output folder' };
          rows.push(r);
          startNext();
          emitChanged();
          return { video_path: '', vtt_path: '', error: '' };
        },
        snapshot: function () {
          return snapshot;
        },
        // Half a second of the converting row: a name with "fail" fails at
        // 40 %, ".mp4" is copied at once, time left is known after 5 s.
        step: function () {
          var r = rows.filter(function (x) {
            return x.state === 'converting';
          })[0];
          if (!r) return;
          if (r.progress === 0) snapshot = { progress: 0, status: 'converting', error: '' };
          r.elapsed_seconds += 0.5;
          var copied = /\.mp4$/i.test(r.path);
          var next = copied ? 100 : Math.min(100, r.progress + 4);
          if (/fail/i.test(r.path) && next > 40) {
            r.state = 'failed';
            r.error = 'ffmpeg: exit status 1\nInvalid data found when processing input';
            snapshot = { progress: r.progress, status: 'error', error: r.error };
            bridge.emit('conversion:done', { error: r.error });
          } else {
            r.progress = next;
            snapshot = { progress: next, status: 'converting', error: '' };
            bridge.emit('conversion:progress', next);
            r.remaining_seconds = r.elapsed_seconds >= 5 ? (r.elapsed_seconds * (100 - next)) / next : null;
            if (next >= 100) {
              var base = r.path.replace(/\.[^./]*$/, '');
              if (r.output_dir) base = r.output_dir + '/' + base.split('/').pop();
              r.state = 'done';
              r.copied = copied;
              r.remaining_seconds = null;
              r.video_path = base + '.mp4';
              snapshot = { progress: 100, status: 'done', error: '' };
              bridge.emit('conversion:done', { video_path: r.video_path });
            }
          }
          startNext();
          emitChanged();
        },
      },
    };
  }

  // A pretend back end for working on the page alone: pickers give sample
  // paths, and Convert and the list run through the fake queue above, moved
  // on every half second.
  function simulate(bridge) {
    bridge.resolveWith('SelectVideoFile', '/Users/demo/Movies/Holiday Trip.mkv');
    bridge.resolveWith('SelectVideoFiles', [
      '/Users/demo/Movies/Holiday Trip.mkv',
      '/Users/demo/Movies/Beach.mp4',
      '/Users/demo/Movies/Interview fail.mov',
    ]);
    bridge.resolveWith('SelectOutputFolder', '/Users/demo/Movies/Converted');
    bridge.resolveWith('SelectMediaFolder', '/Users/demo/Movies');
    bridge.resolveWith('UsingBundledFFmpeg', true);
    bridge.answerWith('Convert', bridge.queue.convert);
    bridge.answerWith('GetConversionProgress', bridge.queue.snapshot);
    bridge.queue.addFolder('/Users/demo/Dropped/Season 1', ['E01.mkv', 'E02.mkv', 'notes.txt']);
    setInterval(bridge.queue.step, 500);

    // The media server: port 8080 is held by a pretend other program, a folder whose
    // path contains "missing" is refused, and the Avahi daemon is away on odd ports.
    var server = {
      port: 8765,
      media_folder: '',
      server_url: 'http://192.168.1.20:8765',
      server_error: '',
      announced_as: 'brenvik-mac',
      announce_error: '',
    };
    bridge.answerWith('GetServerConfig', function () {
      return server;
    });
    bridge.answerWith('SetServerConfig', function (port, folder) {
      if (/missing/i.test(folder)) throw 'The folder ' + folder + ' does not exist';
      var held = port === 8080;
      server = {
        port: port,
        media_folder: folder,
        server_url: held ? '' : 'http://192.168.1.20:' + port,
        server_error: held ? 'Port in use: listen tcp 0.0.0.0:8080: bind: address already in use' : '',
        announced_as: held || port % 2 ? '' : 'brenvik-mac',
        announce_error: !held && port % 2 ? 'Daemon not running' : '',
      };
    });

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
