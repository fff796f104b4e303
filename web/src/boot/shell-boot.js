/* First script of every page. Decides which shell hosts the page and prepares
 * the page for it before the first paint. A classic script: no imports, no
 * network access of its own, and nothing here may throw into the page. */
(function () {
  'use strict';

  var PUBLIC = '__QN_SERVICE_ORIGIN__';
  var w = window;
  var doc = w.document;
  var root = doc.documentElement;
  var here = '';
  try {
    here = w.location.origin;
  } catch (e) {
    here = '';
  }

  function attempt(fn) {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  }

  function storage(kind) {
    try {
      return w[kind] || null;
    } catch (e) {
      return null;
    }
  }

  function read(kind, key) {
    try {
      var s = storage(kind);
      return s ? s.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }

  function userAgent() {
    return attempt(function () {
      return String(w.navigator.userAgent || '');
    }) || '';
  }

  function uaPlatform() {
    return /android/i.test(userAgent()) ? 'android' : 'ios';
  }

  // The desktop program runs on the Linux desktop as well as Windows; the
  // page reports the one it is on.
  function desktopPlatform() {
    var ua = userAgent();
    return /linux/i.test(ua) && !/android/i.test(ua) ? 'linux' : 'windows';
  }

  function fire(name) {
    attempt(function () {
      w.dispatchEvent(new Event(name));
    });
  }

  // 1. Account mark, for the header's style before the page's code runs.
  attempt(function () {
    if (read('localStorage', 'qn_token') || read('sessionStorage', 'auth_token')) {
      root.setAttribute('data-account', '');
    }
  });

  // 2. Shell signals, all taken before anything is decided.
  var runtime = attempt(function () {
    return w.Capacitor;
  });
  var native = !!attempt(function () {
    return runtime && typeof runtime.isNativePlatform === 'function' && runtime.isNativePlatform();
  });
  var injected = attempt(function () {
    var s = w.__QN_SHELL__;
    return s && typeof s === 'object' ? s : null;
  }) || null;
  var forced = !!attempt(function () {
    var wanted = new URLSearchParams(w.location.search).get('shell');
    var s = storage('sessionStorage');
    if (!s) return false;
    if (wanted === 'app') s.setItem('qn-shell', 'app');
    else if (wanted === 'web') s.removeItem('qn-shell');
    return s.getItem('qn-shell') === 'app';
  });
  var desktop = !!attempt(function () {
    return w.__QN_IPC__;
  });

  // 3. The web site in a plain browser: leave the page alone.
  if (!native && !injected && !forced && !desktop) return;

  // 4. Kind and platform; the desktop outranks the preview and forced signals.
  var kind;
  var platform;
  if (native) {
    kind = 'capacitor';
    platform = attempt(function () {
      return typeof runtime.getPlatform === 'function' ? runtime.getPlatform() : '';
    }) || uaPlatform();
  } else if (desktop) {
    kind = 'desktop';
    platform = desktopPlatform();
  } else if (injected) {
    kind = typeof injected.kind === 'string' && injected.kind ? injected.kind : 'expo-preview';
    platform = typeof injected.platform === 'string' && injected.platform ? injected.platform : uaPlatform();
  } else {
    kind = 'browser';
    platform = uaPlatform();
  }

  function bridge() {
    return attempt(function () {
      var b = w.ReactNativeWebView;
      return b && typeof b.postMessage === 'function' ? b : null;
    }) || null;
  }

  function post(message) {
    var b = bridge();
    if (!b) return;
    attempt(function () {
      b.postMessage(JSON.stringify(message));
    });
  }

  // 5. Publish the shell object.
  var shell = { kind: kind, platform: platform, post: post };
  attempt(function () {
    w.__QN_SHELL__ = shell;
  });

  // 8. API paths on this origin, as the service sees them.
  function toApi(value) {
    if (typeof value !== 'string') return value;
    if (value.indexOf('/api/') === 0) return PUBLIC + value;
    if (here && value.indexOf(here + '/api/') === 0) return PUBLIC + value.slice(here.length);
    return value;
  }

  // 11. Links the page shares point at the service, never at this origin.
  function toPublic(value) {
    if (typeof value !== 'string' || !here || here === 'null' || here === PUBLIC) return value;
    return value.split(here).join(PUBLIC);
  }

  if (kind === 'desktop') {
    desktopBranch();
  } else {
    otherShellBranch();
  }

  // 10. Streams and sockets go straight to the service: the local proxy reads
  // whole replies, so a song through it would not start until fully loaded.
  if (kind === 'desktop' || kind === 'capacitor') {
    attempt(rewriteMediaSource);
    attempt(rewriteSockets);
  }

  attempt(rewriteShare);
  if (kind !== 'desktop' && kind !== 'capacitor' && injected) attempt(installDigest);
  attempt(rewriteClipboard);

  function desktopBranch() {
    var inFlight = 0;

    // Whether the desktop shows the program's tray icon: the program says so
    // after each page load and whenever it changes, as "present" or "absent".
    // Kept on the shell object for components that mount later.
    attempt(function () {
      w.addEventListener('qn:desktop-tray', function (event) {
        var detail = event && event.detail;
        if (detail === 'present' || detail === 'absent') shell.tray = detail === 'present';
      });
    });

    attempt(function () {
      root.setAttribute('data-shell', 'desktop');
      root.setAttribute('data-boot', '');
    });

    // A reload in the same window gets the black screen without the logo.
    var introPlayed = read('sessionStorage', 'qn-desktop-intro') === '1';
    attempt(function () {
      var css =
        'html[data-boot]{background:#050506}' +
        'html[data-boot] body{visibility:hidden}';
      if (!introPlayed) {
        css +=
          'html[data-boot]::after{position:fixed;z-index:2147483647;inset:0;content:"";' +
          'background:url(/qn-mark.webp) center/clamp(180px,22vw,280px) auto no-repeat;' +
          'transform:rotate(-3deg);' +
          'animation:qn-boot-land .6s cubic-bezier(.2,1.25,.35,1) .06s both}' +
          '@keyframes qn-boot-land{' +
          '0%{opacity:0;transform:rotate(-3deg) translateY(-30px) scale(1.18)}' +
          '60%{opacity:1;transform:rotate(-3deg) translateY(4px) scale(.97)}' +
          '100%{transform:rotate(-3deg)}}';
      }
      var style = doc.createElement('style');
      style.textContent = css;
      (doc.head || root).appendChild(style);
    });

    // Whatever happens to the intro, the page shows after 6 s.
    attempt(function () {
      w.setTimeout(function () {
        attempt(function () {
          root.removeAttribute('data-boot');
        });
      }, 6000);
    });

    attempt(function () {
      var builtin = w.fetch;
      if (typeof builtin !== 'function') return;
      var call = builtin.bind(w);
      w.fetch = function (input) {
        var args = arguments;
        var url = urlOf(input);
        if (url.indexOf('/api/') !== 0 && !(here && url.indexOf(here + '/api/') === 0)) {
          return call.apply(null, args);
        }
        inFlight += 1;
        var settled = false;
        function settle() {
          if (!settled) {
            settled = true;
            inFlight -= 1;
          }
        }
        var pending;
        try {
          pending = call.apply(null, args);
        } catch (e) {
          settle();
          throw e;
        }
        return Promise.resolve(pending).then(
          function (response) {
            var offline = !!attempt(function () {
              return response.headers.get('X-QN-Desktop') === 'offline';
            });
            fire(offline ? 'qn:desktop-offline' : 'qn:desktop-online');
            settle();
            return response;
          },
          function (error) {
            settle();
            throw error;
          }
        );
      };
    });

    shell.busy = function () {
      return inFlight;
    };

    // 7. No browser menu except where text is edited or selected, and never
    // over a component that shows its own.
    attempt(function () {
      doc.addEventListener('contextmenu', function (event) {
        attempt(function () {
          if (event.defaultPrevented || editable(event.target)) return;
          var selected = attempt(function () {
            return w.getSelection ? String(w.getSelection()).trim() : '';
          });
          if (selected) return;
          event.preventDefault();
        });
      });
    });

    // 8. Listeners on the window run last, so drop zones keep their files and
    // a file dropped elsewhere is not opened in the window.
    attempt(function () {
      w.addEventListener('dragover', function (event) {
        if (event.defaultPrevented) return;
        event.preventDefault();
        attempt(function () {
          if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
        });
      });
      w.addEventListener('drop', function (event) {
        if (!event.defaultPrevented) event.preventDefault();
      });
    });
  }

  function urlOf(input) {
    return attempt(function () {
      if (typeof input === 'string') return input;
      if (w.URL && input instanceof w.URL) return input.href;
      if (w.Request && input instanceof w.Request) return input.url;
      return '';
    }) || '';
  }

  function editable(target) {
    var node = target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    while (node && node.nodeType === 1) {
      var tag = String(node.tagName || '').toLowerCase();
      if (tag === 'input' || tag === 'textarea') return true;
      var ce = node.getAttribute('contenteditable');
      if (ce !== null && (ce === '' || ce.toLowerCase() === 'true')) return true;
      node = node.parentElement;
    }
    return false;
  }

  function otherShellBranch() {
    attempt(function () {
      root.setAttribute('data-shell', 'app');
      root.setAttribute('data-shell-platform', platform);
    });
    attempt(function () {
      var old = doc.querySelector('meta[name="viewport"]');
      var meta = doc.createElement('meta');
      meta.setAttribute('name', 'viewport');
      meta.setAttribute(
        'content',
        'width=device-width,initial-scale=1,maximum-scale=1,user-scalable=no,viewport-fit=cover'
      );
      if (old && old.parentNode) old.parentNode.replaceChild(meta, old);
      else (doc.head || root).appendChild(meta);
    });
    // 9. The native app's own origin carries no API.
    if (kind === 'capacitor') {
      attempt(function () {
        var builtin = w.fetch;
        if (typeof builtin !== 'function') return;
        var call = builtin.bind(w);
        w.fetch = function (input, init) {
          if (typeof input === 'string') input = toApi(input);
          else if (w.URL && input instanceof w.URL) input = toApi(input.href);
          else if (w.Request && input instanceof w.Request) {
            var moved = toApi(input.url);
            if (moved !== input.url) input = new w.Request(moved, input);
          }
          return arguments.length > 1 ? call(input, init) : call(input);
        };
      });
      attempt(function () {
        var proto = w.XMLHttpRequest.prototype;
        var open = proto.open;
        proto.open = function (method, url) {
          var args = Array.prototype.slice.call(arguments);
          args[1] = toApi(typeof url === 'string' ? url : String(url));
          return open.apply(this, args);
        };
      });
    }
  }

  function rewriteMediaSource() {
    var proto = w.HTMLMediaElement && w.HTMLMediaElement.prototype;
    var d = proto && Object.getOwnPropertyDescriptor(proto, 'src');
    if (!d || typeof d.set !== 'function') return;
    var set = d.set;
    Object.defineProperty(proto, 'src', {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (value) {
        set.call(this, toApi(value));
      }
    });
  }

  function rewriteSockets() {
    var Builtin = w.WebSocket;
    if (typeof Builtin !== 'function') return;
    var local = /^[a-z]+:\/\/(?:qn\.)?localhost(\/api\/.*)$/i;
    var base = PUBLIC.replace(/^https:/, 'wss:');
    function LiveSocket(url, protocols) {
      var match = local.exec(String(url));
      var target = match ? base + match[1] : url;
      return protocols === undefined ? new Builtin(target) : new Builtin(target, protocols);
    }
    LiveSocket.prototype = Builtin.prototype;
    var states = ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'];
    for (var i = 0; i < states.length; i++) {
      Object.defineProperty(LiveSocket, states[i], { value: i, enumerable: true });
    }
    w.WebSocket = LiveSocket;
  }

  function rewriteShare() {
    var nav = w.navigator;
    var share = nav && nav.share;
    if (typeof share !== 'function') return;
    nav.share = function (data) {
      var copy = {};
      if (data) {
        for (var key in data) copy[key] = toPublic(data[key]);
      }
      return share.call(nav, copy);
    };
  }

  function rewriteClipboard() {
    var nav = w.navigator;
    var clipboard = nav.clipboard;
    var write = null;
    if (clipboard && typeof clipboard.writeText === 'function') {
      write = clipboard.writeText.bind(clipboard);
    } else if (bridge()) {
      write = function (text) {
        post({ type: 'clipboard', text: text });
        return Promise.resolve();
      };
    }
    if (!write) return;
    var writeText = function (text) {
      return write(toPublic(String(text)));
    };
    if (clipboard) clipboard.writeText = writeText;
    else Object.defineProperty(nav, 'clipboard', { configurable: true, value: { writeText: writeText } });
  }

  // The preview shell's web view may lack crypto.subtle; the client only
  // ever asks it for SHA-256 digests.
  function installDigest() {
    var c = w.crypto;
    if (c && c.subtle) return;
    var subtle = {
      digest: function (algorithm, data) {
        var name = typeof algorithm === 'string' ? algorithm : algorithm && algorithm.name;
        if (String(name).toUpperCase() !== 'SHA-256') {
          return Promise.reject(new Error('Only SHA-256 is available'));
        }
        try {
          return Promise.resolve(sha256(bytesOf(data)));
        } catch (e) {
          return Promise.reject(e);
        }
      }
    };
    if (c) Object.defineProperty(c, 'subtle', { configurable: true, value: subtle });
    else Object.defineProperty(w, 'crypto', { configurable: true, value: { subtle: subtle } });
  }

  function bytesOf(data) {
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('digest needs an ArrayBuffer or a view of one');
  }

  function sha256(bytes) {
    var K = [];
    var H = [];
    var n = 2;
    var found = 0;
    while (found < 64) {
      var prime = true;
      for (var f = 2; f * f <= n; f++) {
        if (n % f === 0) {
          prime = false;
          break;
        }
      }
      if (prime) {
        if (found < 8) H[found] = (Math.pow(n, 1 / 2) % 1) * 4294967296 | 0;
        K[found] = (Math.pow(n, 1 / 3) % 1) * 4294967296 | 0;
        found++;
      }
      n++;
    }
    var length = bytes.length;
    var total = ((length + 9 + 63) >> 6) << 6;
    var msg = new Uint8Array(total);
    msg.set(bytes);
    msg[length] = 0x80;
    var bits = length * 8;
    var view = new DataView(msg.buffer);
    view.setUint32(total - 8, Math.floor(bits / 4294967296));
    view.setUint32(total - 4, bits >>> 0);
    var W = new Array(64);
    for (var off = 0; off < total; off += 64) {
      for (var t = 0; t < 64; t++) {
        if (t < 16) W[t] = view.getUint32(off + t * 4);
        else {
          var a = W[t - 15];
          var b = W[t - 2];
          var s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
          var s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
          W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
        }
      }
      var v = H.slice();
      for (var r = 0; r < 64; r++) {
        var e = v[4];
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var ch = (e & v[5]) ^ (~e & v[6]);
        var t1 = (v[7] + S1 + ch + K[r] + W[r]) | 0;
        var x = v[0];
        var S0 = ((x >>> 2) | (x << 30)) ^ ((x >>> 13) | (x << 19)) ^ ((x >>> 22) | (x << 10));
        var maj = (x & v[1]) ^ (x & v[2]) ^ (v[1] & v[2]);
        v = [(t1 + S0 + maj) | 0, x, v[1], v[2], (v[3] + t1) | 0, e, v[5], v[6]];
      }
      for (var h = 0; h < 8; h++) H[h] = (H[h] + v[h]) | 0;
    }
    var out = new DataView(new ArrayBuffer(32));
    for (var o = 0; o < 8; o++) out.setUint32(o * 4, H[o]);
    return out.buffer;
  }
})();
