import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { boot, FakeSocket, HERE, PUBLIC } from './boot-window';

const ANDROID = 'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('shell detection', () => {
  it('leaves a plain browser page alone except for the account mark', () => {
    const { w, root } = boot({ local: { qn_token: 'tok' } });
    expect(w.__QN_SHELL__).toBeUndefined();
    expect(root.hasAttribute('data-shell')).toBe(false);
    expect(root.hasAttribute('data-account')).toBe(true);
    expect(w.WebSocket).toBe(FakeSocket);
  });

  it.each([
    ['session token only', { session: { auth_token: 't' } }, true],
    ['empty token', { local: { qn_token: '' } }, false],
    ['blocked storage', { blockedStorage: true, ipc: true }, false]
  ])('account mark with %s', (_name, options, marked) => {
    const { root } = boot(options);
    expect(root.hasAttribute('data-account')).toBe(marked);
  });

  const capacitor = (w: Record<string, any>) => {
    w.Capacitor = { isNativePlatform: () => true, getPlatform: () => 'android' };
  };
  const preview = (shell: object) => (w: Record<string, any>) => {
    w.__QN_SHELL__ = shell;
  };

  it.each([
    ['desktop on Linux', { ipc: true, userAgent: LINUX }, 'desktop', 'linux', 'desktop'],
    ['desktop on Windows', { ipc: true, userAgent: WINDOWS }, 'desktop', 'windows', 'desktop'],
    ['desktop outranks a forced app look', { ipc: true, url: `${HERE}/?shell=app`, userAgent: LINUX }, 'desktop', 'linux', 'desktop'],
    ['desktop outranks the preview shell', { ipc: true, before: preview({ kind: 'x' }), userAgent: LINUX }, 'desktop', 'linux', 'desktop'],
    ['native outranks the desktop', { ipc: true, before: capacitor }, 'capacitor', 'android', 'app'],
    ['preview shell with its own kind', { before: preview({ kind: 'expo-go', platform: 'ios' }) }, 'expo-go', 'ios', 'app'],
    ['preview shell without a kind', { before: preview({}), userAgent: ANDROID }, 'expo-preview', 'android', 'app'],
    ['forced app look', { url: `${HERE}/?shell=app`, userAgent: WINDOWS }, 'browser', 'ios', 'app'],
    ['forced earlier in the session', { session: { 'qn-shell': 'app' }, userAgent: ANDROID }, 'browser', 'android', 'app']
  ])('%s', (_name, options, kind, platform, mark) => {
    const { w, root } = boot(options);
    expect(w.__QN_SHELL__).toMatchObject({ kind, platform });
    expect(root.getAttribute('data-shell')).toBe(mark);
    expect(root.getAttribute('data-shell-platform')).toBe(mark === 'app' ? platform : null);
    expect(typeof w.__QN_SHELL__.busy).toBe(kind === 'desktop' ? 'function' : 'undefined');
  });

  it('keeps what the program last said of the tray on the shell object', () => {
    const { w } = boot({ ipc: true, userAgent: LINUX });
    expect(w.__QN_SHELL__.tray).toBeUndefined();
    const say = (detail: unknown) => w.dispatchEvent(new w.CustomEvent('qn:desktop-tray', { detail }));
    say('absent');
    expect(w.__QN_SHELL__.tray).toBe(false);
    say('something else');
    expect(w.__QN_SHELL__.tray).toBe(false);
    say('present');
    expect(w.__QN_SHELL__.tray).toBe(true);
  });

  it('stores and clears the forced app look from the query', () => {
    const forced = boot({ ipc: true, url: `${HERE}/?shell=app` });
    expect(forced.w.sessionStorage.getItem('qn-shell')).toBe('app');
    const cleared = boot({ url: `${HERE}/?shell=web`, session: { 'qn-shell': 'app' } });
    expect(cleared.w.sessionStorage.getItem('qn-shell')).toBeNull();
    expect(cleared.w.__QN_SHELL__).toBeUndefined();
  });

  it('forbids zooming in the other shells only', () => {
    const viewport = (b: ReturnType<typeof boot>) =>
      b.w.document.querySelector('meta[name="viewport"]')!.getAttribute('content');
    expect(viewport(boot({ url: `${HERE}/?shell=app` }))).toContain('user-scalable=no');
    expect(viewport(boot({ ipc: true }))).toBe('width=device-width');
  });
});

describe('boot screen', () => {
  const styleText = (b: ReturnType<typeof boot>) =>
    [...b.w.document.head.querySelectorAll('style')].map((s) => s.textContent).join('');

  it.each([
    ['first page of a start', { ipc: true }, true],
    ['reload in the same window', { ipc: true, session: { 'qn-desktop-intro': '1' } }, false],
    ['storage blocked', { ipc: true, blockedStorage: true }, true]
  ])('%s', (_name, options, logo) => {
    const b = boot(options);
    expect(b.root.getAttribute('data-boot')).toBe('');
    expect(styleText(b)).toContain('html[data-boot]{background:#050506}');
    expect(styleText(b)).toContain('html[data-boot] body{visibility:hidden}');
    expect(styleText(b).includes('qn-mark.webp')).toBe(logo);
    expect(styleText(b).includes('@keyframes qn-boot-land')).toBe(logo);
  });

  it('shows the page after 6000 ms whatever the intro does', () => {
    const b = boot({ ipc: true });
    const cap = b.timers.find((t) => t.ms === 6000)!;
    cap.fn();
    expect(b.root.hasAttribute('data-boot')).toBe(false);
    cap.fn(); // the intro may have removed it already
    expect(b.root.hasAttribute('data-boot')).toBe(false);
  });
});

describe('counted API requests', () => {
  it.each([
    ['a path under /api/', () => '/api/tracks', true],
    ['the same path on the page origin', () => `${HERE}/api/tracks`, true],
    ['a URL object', (w: any) => new w.URL(`${HERE}/api/tracks`), true],
    ['a request object', () => new Request(`${HERE}/api/tracks`), true],
    ['the service origin', () => `${PUBLIC}/api/telemetry`, false],
    ['a path that only starts with /api', () => '/apix', false],
    ['another origin', () => 'https://elsewhere.example/api/tracks', false]
  ])('%s', async (_name, input, counted) => {
    const answer = deferred<Response>();
    const b = boot({ ipc: true, fetch: () => answer.promise });
    const call = b.w.fetch(input(b.w), { method: 'GET' });
    expect(b.w.__QN_SHELL__.busy()).toBe(counted ? 1 : 0);
    expect(b.fetchCalls[0][1]).toEqual({ method: 'GET' });
    answer.resolve(new Response('{}', { status: 200 }));
    await call;
    expect(b.w.__QN_SHELL__.busy()).toBe(0);
    expect(b.events).toEqual(counted ? ['qn:desktop-online'] : []);
  });

  it.each([
    ['the proxy offline answer', new Response('{}', { status: 502, headers: { 'X-QN-Desktop': 'offline' } }), 'qn:desktop-offline'],
    ['a service error without the header', new Response('oops', { status: 500 }), 'qn:desktop-online'],
    ['another header value', new Response('', { status: 200, headers: { 'X-QN-Desktop': 'online' } }), 'qn:desktop-online']
  ])('%s raises its event before the caller sees the answer', async (_name, response, event) => {
    const b = boot({ ipc: true, fetch: () => Promise.resolve(response) });
    let seen: { events: string[]; busy: number } | null = null;
    await b.w.fetch('/api/me').then(() => {
      seen = { events: [...b.events], busy: b.w.__QN_SHELL__.busy() };
    });
    expect(seen).toEqual({ events: [event], busy: 0 });
  });

  it('passes a network failure on unchanged, with no event and the count back at 0', async () => {
    const failure = new TypeError('Failed to fetch');
    const b = boot({ ipc: true, fetch: () => Promise.reject(failure) });
    await expect(b.w.fetch('/api/me')).rejects.toBe(failure);
    expect(b.events).toEqual([]);
    expect(b.w.__QN_SHELL__.busy()).toBe(0);
  });

  it('counts overlapping requests down one by one', async () => {
    const answers = [deferred<Response>(), deferred<Response>()];
    let n = 0;
    const b = boot({ ipc: true, fetch: () => answers[n++].promise });
    const first = b.w.fetch('/api/a');
    const second = b.w.fetch('/api/b');
    expect(b.w.__QN_SHELL__.busy()).toBe(2);
    answers[0].resolve(new Response(''));
    await first;
    expect(b.w.__QN_SHELL__.busy()).toBe(1);
    answers[1].reject(new TypeError('down'));
    await second.catch(() => {});
    expect(b.w.__QN_SHELL__.busy()).toBe(0);
  });
});

describe('context menu and dropped files', () => {
  function rightClick(b: ReturnType<typeof boot>, target: Element, earlier?: (e: Event) => void) {
    if (earlier) target.addEventListener('contextmenu', earlier);
    const event = new b.w.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  }

  it('keeps the browser menu only where text is edited or selected', () => {
    const b = boot({ ipc: true });
    const d = b.w.document;
    d.body.innerHTML =
      '<p id="plain">text</p><input id="field"><textarea id="area"></textarea>' +
      '<div contenteditable=""><b id="inside">x</b></div><div contenteditable="false"><i id="off">y</i></div>';
    const $ = (id: string) => d.getElementById(id)!;
    expect(rightClick(b, $('plain'))).toBe(true);
    expect(rightClick(b, $('field'))).toBe(false);
    expect(rightClick(b, $('area'))).toBe(false);
    expect(rightClick(b, $('inside'))).toBe(false);
    expect(rightClick(b, $('off'))).toBe(true);
    // a component with its own menu keeps it
    expect(rightClick(b, $('field'), (e) => e.preventDefault())).toBe(true);

    const range = d.createRange();
    range.selectNodeContents($('plain'));
    b.w.getSelection()!.addRange(range);
    expect(rightClick(b, $('plain'))).toBe(false);
  });

  it('refuses files dropped outside a drop zone', () => {
    const b = boot({ ipc: true });
    const drag = (type: string, zone?: (e: Event) => void) => {
      const target = b.w.document.body;
      if (zone) target.addEventListener(type, zone, { once: true });
      const event = new b.w.Event(type, { bubbles: true, cancelable: true });
      const dataTransfer = { dropEffect: 'copy' };
      Object.defineProperty(event, 'dataTransfer', { value: dataTransfer });
      target.dispatchEvent(event);
      return { prevented: event.defaultPrevented, effect: dataTransfer.dropEffect };
    };
    expect(drag('dragover')).toEqual({ prevented: true, effect: 'none' });
    expect(drag('drop').prevented).toBe(true);
    // the upload page's zone handles its own events and keeps its drop effect
    expect(drag('dragover', (e) => e.preventDefault())).toEqual({ prevented: true, effect: 'copy' });
  });
});

describe('traffic sent straight to the service', () => {
  it.each([
    ['/api/tracks/7/stream', `${PUBLIC}/api/tracks/7/stream`],
    [`${HERE}/api/tracks/7/stream?q=1`, `${PUBLIC}/api/tracks/7/stream?q=1`],
    ['blob:http://qn.localhost/1234', 'blob:http://qn.localhost/1234'],
    ['https://cdn.example/song.mp3', 'https://cdn.example/song.mp3']
  ])('media src %s', (value, expected) => {
    const b = boot({ ipc: true });
    const audio = b.w.document.createElement('audio');
    audio.src = value;
    expect(audio.getAttribute('src')).toBe(expected);
  });

  it('leaves setAttribute and the web site alone', () => {
    const desktop = boot({ ipc: true });
    const a = desktop.w.document.createElement('audio');
    a.setAttribute('src', '/api/x');
    expect(a.getAttribute('src')).toBe('/api/x');
    const site = boot();
    const b = site.w.document.createElement('audio');
    b.src = '/api/x';
    expect(b.getAttribute('src')).toBe('/api/x');
  });

  it.each([
    ['ws://qn.localhost/api/conversations/socket?token=t&client=web', `wss://qn.varnolt.example/api/conversations/socket?token=t&client=web`],
    ['qn://localhost/api/conversations/socket?token=t', 'wss://qn.varnolt.example/api/conversations/socket?token=t'],
    ['WS://LOCALHOST/api/x', 'wss://qn.varnolt.example/api/x'],
    ['ws://localhost:5173/api/x', 'ws://localhost:5173/api/x'],
    ['wss://chat.example/api/x', 'wss://chat.example/api/x'],
    ['ws://qn.localhost/apix', 'ws://qn.localhost/apix']
  ])('socket %s', (url, target) => {
    const b = boot({ ipc: true });
    const socket = new b.w.WebSocket(url);
    expect(b.sockets).toEqual([{ url: target, args: 1, protocols: undefined }]);
    expect(socket instanceof b.w.WebSocket).toBe(true);
  });

  it('passes socket protocols only when given and keeps the state constants', () => {
    const b = boot({ ipc: true });
    new b.w.WebSocket('ws://qn.localhost/api/s', ['v1']);
    expect(b.sockets[0]).toMatchObject({ args: 2, protocols: ['v1'] });
    expect([b.w.WebSocket.CONNECTING, b.w.WebSocket.OPEN, b.w.WebSocket.CLOSING, b.w.WebSocket.CLOSED]).toEqual([0, 1, 2, 3]);
  });
});

describe('shared and copied links', () => {
  function withSharing(w: Record<string, any>, log: unknown[]) {
    w.navigator.share = (data: unknown) => {
      log.push(['share', data]);
      return Promise.resolve();
    };
    Object.defineProperty(w.navigator, 'clipboard', {
      configurable: true,
      value: { writeText: (text: string) => (log.push(['copy', text]), Promise.resolve()) }
    });
  }

  it('points links on the page origin at the service', async () => {
    const log: unknown[] = [];
    const b = boot({ ipc: true, before: (w) => withSharing(w, log) });
    await b.w.navigator.share({ title: 'Song', url: `${HERE}/track/9`, n: 3 });
    await b.w.navigator.clipboard.writeText(`listen: ${HERE}/track/9 and ${HERE}/u/a`);
    expect(log).toEqual([
      ['share', { title: 'Song', url: `${PUBLIC}/track/9`, n: 3 }],
      ['copy', `listen: ${PUBLIC}/track/9 and ${PUBLIC}/u/a`]
    ]);
  });

  it('changes nothing on a page served from the service itself', async () => {
    const log: unknown[] = [];
    const b = boot({ url: `${PUBLIC}/?shell=app`, before: (w) => withSharing(w, log) });
    await b.w.navigator.clipboard.writeText(`${PUBLIC}/track/9`);
    expect(log).toEqual([['copy', `${PUBLIC}/track/9`]]);
  });

  it('keeps what the page has when there is nothing to wrap', () => {
    const b = boot({ ipc: true });
    expect(b.w.navigator.share).toBeUndefined();
    expect(b.w.navigator.clipboard).toBeUndefined();
  });
});

describe('preview shell digest', () => {
  it('computes SHA-256 when the page has no crypto.subtle', async () => {
    const b = boot({
      before: (w) => {
        w.__QN_SHELL__ = { kind: 'expo-preview' };
        Object.defineProperty(w, 'crypto', { configurable: true, value: {} });
      }
    });
    for (const size of [0, 3, 55, 56, 64, 1000]) {
      const data = new Uint8Array(size).map((_, i) => (i * 31 + 7) & 0xff);
      const digest = Buffer.from(await b.w.crypto.subtle.digest('SHA-256', data)).toString('hex');
      expect(digest).toBe(createHash('sha256').update(data).digest('hex'));
    }
    await expect(b.w.crypto.subtle.digest('SHA-1', new Uint8Array(1))).rejects.toThrow();
  });
});
