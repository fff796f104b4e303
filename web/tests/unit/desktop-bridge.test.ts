// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Bridge = typeof import('$lib/desktop');

/** A fake program: records calls, answers take_links from its queue. */
function fakeProgram() {
  const calls: [string, unknown][] = [];
  const queue: string[] = [];
  const failing = new Map<string, string>();
  const ipc = {
    invoke(cmd: string, args?: unknown) {
      calls.push(args === undefined ? [cmd, undefined] : [cmd, args]);
      if (failing.has(cmd)) return Promise.reject(failing.get(cmd));
      if (cmd === 'take_links') return Promise.resolve(queue.splice(0));
      return Promise.resolve(null);
    }
  };
  return { calls, queue, failing, ipc };
}

async function loadBridge(): Promise<Bridge> {
  vi.resetModules();
  return import('$lib/desktop');
}

const flush = () => new Promise((r) => setTimeout(r, 0));

// Each test loads a fresh module; listeners of earlier copies must not linger on the shared window.
let added: [string, EventListenerOrEventListenerObject][] = [];
const addListener = window.addEventListener.bind(window);

beforeEach(() => {
  document.documentElement.removeAttribute('data-shell');
  localStorage.clear();
  added = [];
  vi.spyOn(window, 'addEventListener').mockImplementation((type: string, fn: any, options?: any) => {
    added.push([type, fn]);
    addListener(type, fn, options);
  });
});

afterEach(() => {
  for (const [type, fn] of added) window.removeEventListener(type, fn);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('outside the desktop program', () => {
  it('rejects every wrapper and stays silent in a plain browser', async () => {
    const bridge = await loadBridge();
    const program = fakeProgram();
    expect(bridge.isDesktop()).toBe(false);
    await expect(bridge.desktopInfo()).rejects.toThrow('Not in the desktop app');
    // the IPC object alone is not enough for the page-side reporters
    vi.stubGlobal('__QN_IPC__', program.ipc);
    bridge.reportNowPlaying(null);
    const unsubscribe = bridge.onDesktopLinks(() => {});
    unsubscribe();
    await flush();
    expect(program.calls).toEqual([]);
  });

  it('fails quietly when the page is marked desktop but has no IPC object', async () => {
    document.documentElement.setAttribute('data-shell', 'desktop');
    const bridge = await loadBridge();
    await expect(bridge.webStatus()).rejects.toThrow('Not in the desktop app');
    const unhandled: unknown[] = [];
    const note = (reason: unknown) => unhandled.push(reason);
    process.on('unhandledRejection', note);
    try {
      const links: string[] = [];
      expect(() =>
        bridge.reportNowPlaying({ title: 't', artist: 'a', coverUrl: null, trackUrl: null, startedAt: null, endsAt: null, paused: true, share: true, position: null, duration: null })
      ).not.toThrow();
      expect(() => bridge.reportNowPlaying(null)).not.toThrow();
      const off = bridge.onDesktopLinks((l) => links.push(l));
      window.dispatchEvent(new Event('qn:desktop-link'));
      await flush();
      await flush();
      expect(links).toEqual([]);
      expect(unhandled).toEqual([]);
      expect(() => off()).not.toThrow();
    } finally {
      process.off('unhandledRejection', note);
    }
  });
});

describe('command wrappers', () => {
  it('send each command with its arguments and pass results and errors through', async () => {
    document.documentElement.setAttribute('data-shell', 'desktop');
    const bridge = await loadBridge();
    const program = fakeProgram();
    vi.stubGlobal('__QN_IPC__', program.ipc);
    await Promise.all([
      bridge.desktopInfo(),
      bridge.desktopReported(),
      bridge.desktopMarkActive('2026-03-09'),
      bridge.desktopLanguage('en'),
      bridge.desktopAutostart(),
      bridge.desktopAutostart(true),
      bridge.desktopCloseToTray(null),
      bridge.desktopCloseToTray(false),
      bridge.updateReady(),
      bridge.updateCheck(),
      bridge.updateInstall(),
      bridge.webReady(),
      bridge.webStatus(),
      bridge.webCheck(),
      bridge.openInBrowser('https://example.org/a')
    ]);
    expect(program.calls).toEqual([
      ['desktop_info', undefined],
      ['desktop_reported', undefined],
      ['desktop_mark_active', { day: '2026-03-09' }],
      ['desktop_language', { language: 'en' }],
      ['desktop_autostart', { enabled: null }],
      ['desktop_autostart', { enabled: true }],
      ['desktop_close_to_tray', { enabled: null }],
      ['desktop_close_to_tray', { enabled: false }],
      ['update_ready', undefined],
      ['update_check', undefined],
      ['update_install', undefined],
      ['web_ready', undefined],
      ['web_status', undefined],
      ['web_check', undefined],
      ['open_in_browser', { url: 'https://example.org/a' }]
    ]);
    program.failing.set('update_install', 'No update is ready');
    await expect(bridge.updateInstall()).rejects.toBe('No update is ready');
  });

  it('reports what plays, clears it, and swallows the program refusing', async () => {
    document.documentElement.setAttribute('data-shell', 'desktop');
    const bridge = await loadBridge();
    const program = fakeProgram();
    vi.stubGlobal('__QN_IPC__', program.ipc);
    const record = { title: 'Song', artist: 'Band', coverUrl: null, trackUrl: null, startedAt: 1, endsAt: 2, paused: false, share: false, position: 0, duration: 1 };
    program.failing.set('presence_set', 'nowPlaying: missing field title');
    bridge.reportNowPlaying(record);
    bridge.reportNowPlaying(null);
    await flush();
    expect(program.calls).toEqual([
      ['presence_set', { nowPlaying: record }],
      ['presence_clear', undefined]
    ]);
  });
});

describe('link delivery', () => {
  async function desktopBridge() {
    document.documentElement.setAttribute('data-shell', 'desktop');
    const bridge = await loadBridge();
    const program = fakeProgram();
    vi.stubGlobal('__QN_IPC__', program.ipc);
    return { bridge, program };
  }

  it('delivers each link to every handler in order, once per handler', async () => {
    const { bridge, program } = await desktopBridge();
    const seen: string[] = [];
    const a = (l: string) => seen.push(`A ${l}`);
    const b = (l: string) => seen.push(`B ${l}`);
    program.queue.push('qnvarnolt://start');
    bridge.onDesktopLinks(a);
    await flush();
    bridge.onDesktopLinks(b);
    bridge.onDesktopLinks(a);
    await flush();
    program.queue.push('qnvarnolt://one', 'qnvarnolt://two');
    window.dispatchEvent(new Event('qn:desktop-link'));
    await flush();
    expect(seen).toEqual(['A qnvarnolt://start', 'A qnvarnolt://one', 'B qnvarnolt://one', 'A qnvarnolt://two', 'B qnvarnolt://two']);
  });

  it('keeps delivering the links already taken when a handler throws', async () => {
    const { bridge, program } = await desktopBridge();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    bridge.onDesktopLinks((l) => {
      if (l.endsWith('one')) throw new Error('bad link');
      seen.push(`A ${l}`);
    });
    bridge.onDesktopLinks((l) => seen.push(`B ${l}`));
    await flush();
    program.queue.push('qnvarnolt://one', 'qnvarnolt://two');
    window.dispatchEvent(new Event('qn:desktop-link'));
    await flush();
    expect(seen).toEqual(['B qnvarnolt://one', 'A qnvarnolt://two', 'B qnvarnolt://two']);
  });

  it('takes and drops links announced after every handler left', async () => {
    const { bridge, program } = await desktopBridge();
    const seen: string[] = [];
    const off = bridge.onDesktopLinks((l) => seen.push(l));
    await flush();
    off();
    program.queue.push('qnvarnolt://lost');
    window.dispatchEvent(new Event('qn:desktop-link'));
    await flush();
    expect(seen).toEqual([]);
    expect(program.queue).toEqual([]);
    expect(program.calls.filter(([c]) => c === 'take_links')).toHaveLength(2);
  });

  it('swallows a failed take_links', async () => {
    const { bridge, program } = await desktopBridge();
    program.failing.set('take_links', 'window main is gone');
    bridge.onDesktopLinks(() => {});
    window.dispatchEvent(new Event('qn:desktop-link'));
    await flush();
    expect(program.calls.filter(([c]) => c === 'take_links')).toHaveLength(2);
  });
});

describe('Discord sharing preference', () => {
  it.each([
    [null, true],
    ['on', true],
    ['off', false],
    ['OFF', true],
    ['no', true]
  ])('stored %s reads as %s', async (stored, on) => {
    const bridge = await loadBridge();
    if (stored !== null) localStorage.setItem('qn-desktop-discord', stored);
    expect(bridge.discordSharing()).toBe(on);
  });

  it('writes the switch and always announces it, even when storage refuses', async () => {
    const bridge = await loadBridge();
    const announced = vi.fn();
    window.addEventListener('qn:desktop-discord', announced);
    bridge.setDiscordSharing(false);
    expect(localStorage.getItem('qn-desktop-discord')).toBe('off');
    expect(bridge.discordSharing()).toBe(false);

    localStorage.clear();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    bridge.setDiscordSharing(false);
    expect(bridge.discordSharing()).toBe(true);
    expect(announced).toHaveBeenCalledTimes(2);
    window.removeEventListener('qn:desktop-discord', announced);
  });
});
