// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ShellController, initialView, type ShellPlayer } from '$lib/desktop/shell-controller';
import { acceptMedia, launchPlatform, localDay, NO_MEDIA, reloadNow, shortcutFor, type LastMedia, type MediaSource } from '$lib/desktop/shell-rules';
import type { DesktopInfo, WebStatus } from '$lib/desktop/types';

describe('media de-duplication', () => {
  // Each case: actions as [ms, action, source]; which were carried out.
  it.each<[string, [number, string, MediaSource][], boolean[]]>([
    ['one key press seen by page and program', [[0, 'play_pause', 'page'], [120, 'play_pause', 'native']], [true, false]],
    ['play and pause count as one kind', [[0, 'play', 'native'], [300, 'pause', 'page']], [true, false]],
    ['the other source after 500 ms', [[0, 'play_pause', 'page'], [500, 'play_pause', 'native']], [true, true]],
    ['two next from the program 100 ms apart', [[0, 'next', 'native'], [100, 'next', 'native']], [true, true]],
    ['another kind from the other source', [[0, 'next', 'native'], [50, 'play_pause', 'page']], [true, true]],
    ['a dropped copy does not move the window', [[0, 'next', 'page'], [400, 'next', 'native'], [600, 'next', 'native']], [true, false, true]],
    ['an unknown action still becomes the last one', [[0, 'stop', 'native'], [100, 'stop', 'page']], [true, false]]
  ])('%s', (_name, actions, carried) => {
    let last: LastMedia = NO_MEDIA;
    const out = actions.map(([at, action, source]) => {
      const next = acceptMedia(last, action, source, at + 1000);
      if (next) last = next;
      return next !== null;
    });
    expect(out).toEqual(carried);
  });
});

describe('reload decision', () => {
  it.each<[string, WebStatus | null, boolean, boolean]>([
    ['hidden, silent, newer bundle', { version: '1', updated: false, next: '2', hidden: true }, false, true],
    ['window visible', { version: '1', updated: false, next: '2', hidden: false }, false, false],
    ['music plays', { version: '1', updated: false, next: '2', hidden: true }, true, false],
    ['nothing newer', { version: '1', updated: true, next: null, hidden: true }, false, false],
    ['no answer', null, false, false]
  ])('%s', (_name, status, playing, reload) => {
    expect(reloadNow(status, playing)).toBe(reload);
  });
});

describe('local day and platform', () => {
  it('writes the local date with padded fields', () => {
    expect(localDay(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
    expect(localDay(new Date(987, 10, 30))).toBe('0987-11-30');
  });

  const hints = (values: object | Error) => ({
    getHighEntropyValues: () => (values instanceof Error ? Promise.reject(values) : Promise.resolve(values))
  });
  it.each<[string, object | undefined, object]>([
    ['WebKitGTK on a PC', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, { os: 'linux', arch: 'x64' }],
    ['WebKitGTK on ARM', { userAgent: 'Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15' }, { os: 'linux', arch: 'arm64' }],
    ['Android is not the desktop', { userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, { os: 'other', arch: 'x64' }],
    ['no navigator', undefined, { os: 'other', arch: 'x64' }],
    ['Windows 11 hints', { userAgentData: hints({ platformVersion: '15.0.0', architecture: 'x86' }) }, { os: 'win11', arch: 'x64' }],
    ['Windows 10 hints on ARM', { userAgentData: hints({ platformVersion: '10.0.0', architecture: 'arm' }) }, { os: 'win10', arch: 'arm64' }],
    ['hints without a version', { userAgentData: hints({ architecture: 'x86' }) }, { os: 'other', arch: 'x64' }],
    ['Linux hints', { userAgentData: hints({ platform: 'Linux', platformVersion: '6.1.0', architecture: 'arm' }) }, { os: 'linux', arch: 'arm64' }],
    ['hints that fail fall back to the user agent', { userAgent: 'X11; Linux x86_64', userAgentData: hints(new Error('denied')) }, { os: 'linux', arch: 'x64' }]
  ])('%s', async (_name, nav, expected) => {
    expect(await launchPlatform(nav as never)).toEqual(expected);
  });
});

describe('keyboard shortcuts', () => {
  document.body.innerHTML = `
    <input id="text"><div id="editable" contenteditable=""></div><div contenteditable="plaintext-only"><b id="plaintext"></b></div>
    <p id="designed"></p><div id="plain"><span id="inner"></span></div>
    <button id="button"></button><div role="slider" id="slider"></div><a href="/" id="link"></a>`;
  // jsdom has no isContentEditable: this one plays an element made editable another way.
  Object.defineProperty(document.getElementById('designed'), 'isContentEditable', { value: true });
  const el = (id: string) => document.getElementById(id);
  const key = (k: string, target: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean; shift?: boolean; prevented?: boolean } = {}) => ({
    key: k,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    altKey: !!mods.alt,
    defaultPrevented: !!mods.prevented,
    target: el(target)
  });
  it.each<[string, ReturnType<typeof key>, boolean, unknown]>([
    ['media key inside a text field', key('MediaPlayPause', 'text'), true, { kind: 'media', action: 'play_pause', feature: 'media_key' }],
    ['media key with Alt', key('MediaTrackNext', 'plain', { alt: true }), true, null],
    ['already handled', key(' ', 'plain', { prevented: true }), true, null],
    ['Space on the page', key(' ', 'inner', { shift: true }), true, { kind: 'media', action: 'play_pause', feature: 'shortcut' }],
    ['Space in a text field', key(' ', 'text'), true, null],
    ['Space in an editable element', key(' ', 'editable'), true, null],
    ['Space inside a plain-text editable element', key(' ', 'plaintext'), true, null],
    ['Space in an element editable by other means', key(' ', 'designed'), true, null],
    ['Space on a button', key(' ', 'button'), true, null],
    ['Space on a slider', key(' ', 'slider'), true, null],
    ['Space on a link', key(' ', 'link'), true, null],
    ['Ctrl+Space', key(' ', 'plain', { ctrl: true }), true, null],
    ['Ctrl+Right', key('ArrowRight', 'plain', { ctrl: true }), true, { kind: 'media', action: 'next', feature: 'shortcut' }],
    ['Meta+Left on a button', key('ArrowLeft', 'button', { meta: true }), true, { kind: 'media', action: 'previous', feature: 'shortcut' }],
    ['Ctrl+Up', key('ArrowUp', 'plain', { ctrl: true }), true, { kind: 'volume', delta: 0.1, feature: 'shortcut' }],
    ['Ctrl+F', key('F', 'plain', { ctrl: true }), true, { kind: 'search', feature: 'shortcut' }],
    ['Ctrl+K without a player', key('k', 'plain', { ctrl: true }), false, null],
    ['Right alone', key('ArrowRight', 'plain'), true, null],
    ['Ctrl+S', key('s', 'plain', { ctrl: true }), true, null]
  ])('%s', (_name, event, hasPlayer, expected) => {
    expect(shortcutFor(event, hasPlayer)).toEqual(expected);
  });
});

/** A program that answers from a table and records the calls; `hold` keeps a command unanswered. */
function fakeBridge(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const held = new Map<string, (v: unknown) => void>();
  const hold = new Set<string>();
  const answer = <T,>(cmd: string, arg?: unknown) => {
    calls.push(arg === undefined ? cmd : `${cmd} ${JSON.stringify(arg)}`);
    if (hold.has(cmd)) return new Promise<T>((resolve) => held.set(cmd, resolve as (v: unknown) => void));
    const value = answers[cmd];
    return (value instanceof Error ? Promise.reject(value.message) : Promise.resolve(value ?? null)) as Promise<T>;
  };
  return {
    calls,
    hold,
    held,
    answers,
    bridge: {
      desktopLanguage: (language: string) => answer('desktop_language', language),
      desktopInfo: () => answer<DesktopInfo>('desktop_info'),
      desktopReported: () => answer('desktop_reported'),
      desktopMarkActive: (day: string) => answer<boolean>('desktop_mark_active', day),
      updateReady: () => answer<null>('update_ready'),
      updateInstall: () => answer('update_install'),
      webReady: () => answer('web_ready'),
      webStatus: () => answer<WebStatus>('web_status')
    }
  };
}

function fakePlayer(): ShellPlayer & { log: string[] } {
  const log: string[] = [];
  return {
    log,
    current: { id: 't1' },
    playing: false,
    volume: 0.95,
    toggle() {
      this.playing = !this.playing;
      log.push('toggle');
    },
    step(d) {
      log.push(`step ${d}`);
    },
    setVolume(v) {
      this.volume = v;
      log.push(`volume ${v.toFixed(2)}`);
    },
    seek(s) {
      log.push(`seek ${s}`);
    }
  };
}

const INFO: DesktopInfo = {
  version: '0.2.5',
  installId: 'abc',
  firstRun: true,
  updatedFrom: '0.2.4',
  how: 'icon',
  reported: false,
  autostart: false,
  closeToTray: true
};

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('DesktopShell', () => {
  let program: ReturnType<typeof fakeBridge>;
  let player: ReturnType<typeof fakePlayer>;
  let recorded: [string, Record<string, unknown>][];
  let reloads: number;
  let navigated: string[];
  let unmount: (() => void) | null;

  function mount(answers: Record<string, unknown>, hold: string[] = []) {
    program = fakeBridge(answers);
    for (const cmd of hold) program.hold.add(cmd);
    const view = initialView();
    const shell = new ShellController(view, {
      bridge: program.bridge,
      player,
      record: (type, meta) => recorded.push([type, meta]),
      signedIn: () => true,
      language: () => 'en',
      navigate: (p) => navigated.push(p),
      reload: () => reloads++,
      now: () => Date.now(),
      today: () => localDay(new Date()),
      platform: () => Promise.resolve({ os: 'linux', arch: 'x64' }),
      window
    });
    unmount = shell.mount();
    return { shell, view };
  }

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date(2026, 2, 9, 23, 50) });
    player = fakePlayer();
    recorded = [];
    reloads = 0;
    navigated = [];
    unmount = null;
  });

  afterEach(() => {
    unmount?.();
    vi.useRealTimers();
  });

  const fire = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

  it('issues its mount calls at once, none waiting on desktop_info', async () => {
    const { view } = mount({}, ['desktop_info']);
    expect(program.calls).toEqual(['desktop_language "en"', 'desktop_info', 'update_ready', 'web_ready', 'web_status']);
    expect(view.thai).toBe(false);
  });

  it('sends the launch reports once per run, then marks the day', async () => {
    mount({ desktop_info: INFO, desktop_mark_active: true });
    await settle();
    expect(recorded).toEqual([
      ['DESKTOP_INSTALL', { version: '0.2.5', os: 'linux', arch: 'x64' }],
      ['DESKTOP_UPDATED', { version: '0.2.5', from: '0.2.4' }],
      ['DESKTOP_LAUNCH', { version: '0.2.5', how: 'icon', signedIn: 'yes' }],
      ['DESKTOP_ACTIVE', { version: '0.2.5', signedIn: 'yes' }]
    ]);
    expect(program.calls.slice(5)).toEqual(['desktop_reported', 'desktop_mark_active "2026-03-09"']);

    // Past midnight the 30-minute timer marks the new day.
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(program.calls.at(-1)).toBe('desktop_mark_active "2026-03-10"');
    expect(recorded.filter(([t]) => t === 'DESKTOP_ACTIVE')).toHaveLength(2);
  });

  it('after a reload in the same run: no launch reports; the day mark answers false', async () => {
    mount({ desktop_info: { ...INFO, reported: true }, desktop_mark_active: false });
    await settle();
    expect(recorded).toEqual([]);
    expect(program.calls).toContain('desktop_mark_active "2026-03-09"');
    expect(program.calls).not.toContain('desktop_reported');
  });

  it('without desktop_info: no reports and no activity marks, the rest still works', async () => {
    mount({ desktop_info: new Error('busy'), web_status: { version: '1', updated: false, next: '2', hidden: true } });
    await settle();
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(recorded).toEqual([]);
    expect(program.calls.filter((c) => c.startsWith('desktop_mark_active'))).toEqual([]);
    expect(reloads).toBeGreaterThan(0);
  });

  it('a failed day mark counts as not stored', async () => {
    mount({ desktop_info: { ...INFO, reported: true }, desktop_mark_active: new Error('disk full') });
    await settle();
    expect(recorded).toEqual([]);
  });

  it('follows the page language and tells the program', async () => {
    const { view } = mount({});
    document.documentElement.setAttribute('lang', 'th');
    await settle();
    document.documentElement.setAttribute('lang', 'fr');
    await settle();
    document.documentElement.setAttribute('lang', 'en');
    await settle();
    expect(view.thai).toBe(false);
    expect(program.calls.filter((c) => c.startsWith('desktop_language'))).toEqual(['desktop_language "en"', 'desktop_language "th"', 'desktop_language "en"']);
  });

  it('carries out media events and keys, dropping one press seen twice', async () => {
    mount({});
    fire('qn:desktop-media', 'play_pause');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'MediaPlayPause', cancelable: true }));
    fire('qn:desktop-media', 'next');
    fire('qn:desktop-media', 'next');
    fire('qn:desktop-media', 'play');
    vi.advanceTimersByTime(600);
    fire('qn:desktop-media', 'play');
    fire('qn:desktop-media', 'previous');
    fire('qn:desktop-seek', '42.5');
    fire('qn:desktop-seek', 'soon');
    expect(player.log).toEqual(['toggle', 'step 1', 'step 1', 'step -1', 'seek 42.5']);
    expect(player.playing).toBe(true);
  });

  it('keys: volume within bounds, search falls back to the search page, each feature once', async () => {
    mount({});
    const press = (key: string) => {
      const e = new KeyboardEvent('keydown', { key, ctrlKey: true, cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press('ArrowUp')).toBe(true);
    expect(press('ArrowDown')).toBe(true);
    expect(press('f')).toBe(true);
    expect(press('s')).toBe(false);
    expect(player.log).toEqual(['volume 1.00', 'volume 0.90']);
    expect(navigated).toEqual(['/search']);

    document.body.innerHTML = '<input type="search" id="q">';
    press('K');
    expect(document.activeElement?.id).toBe('q');
    expect(navigated).toEqual(['/search']);

    fire('qn:desktop-feature', 'tray');
    fire('qn:desktop-feature', 'tray');
    expect(recorded.map(([, m]) => m.feature)).toEqual(['shortcut', 'tray']);
  });

  it('shows the update bar and follows the update stages', async () => {
    const { shell, view } = mount({ update_ready: { version: '0.3.0', notes: null }, update_install: new Error('No update is ready') });
    await settle();
    expect(view.update).toEqual({ version: '0.3.0', notes: null });
    shell.later();
    expect(view.dismissed).toBe(true);
    fire('qn:desktop-update', { stage: 'ready', version: '0.3.1', notes: 'n', reason: null });
    expect(view).toMatchObject({ update: { version: '0.3.1', notes: 'n' }, dismissed: false });

    shell.install();
    expect(view.installing).toBe(true);
    await settle();
    expect(view.installing).toBe(false);

    program.answers.update_install = null;
    shell.install();
    await settle();
    expect(view.installing).toBe(true);
    fire('qn:desktop-update', { stage: 'found', version: '0.3.1' });
    fire('qn:desktop-update', { stage: 'installing', version: '0.3.1' });
    fire('qn:desktop-update', { stage: 'failed', version: '0.3.1', reason: '' });
    fire('qn:desktop-update', { stage: 'failed', version: '0.3.1', reason: 'install' });
    fire('qn:desktop-update', { stage: 'odd', version: '0.3.1' });
    expect(view.installing).toBe(false);
    expect(recorded).toEqual([
      ['DESKTOP_UPDATE_FOUND', { version: '0.3.1' }],
      ['DESKTOP_UPDATE_INSTALLED', { version: '0.3.1' }],
      ['DESKTOP_UPDATE_FAILED', { version: '0.3.1', reason: 'unknown' }],
      ['DESKTOP_UPDATE_FAILED', { version: '0.3.1', reason: 'install' }]
    ]);
  });

  it('reloads for a newer bundle only while hidden and silent, checking every minute', async () => {
    const status = { version: '1', updated: false, next: null as string | null, hidden: false };
    mount({ web_status: status });
    await vi.advanceTimersByTimeAsync(120_000);
    // Nothing pending: the timer asks the program nothing.
    expect(program.calls.filter((c) => c === 'web_status')).toHaveLength(1);

    status.next = '2';
    player.playing = true;
    fire('qn:desktop-web-update', { stage: 'ready', version: '2' });
    await settle();
    expect(program.calls.filter((c) => c === 'web_status')).toHaveLength(1);

    player.playing = false;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(program.calls.filter((c) => c === 'web_status')).toHaveLength(2);
    expect(reloads).toBe(0);

    status.hidden = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reloads).toBe(1);
  });

  it('does not reload when playback starts while web_status is answered', async () => {
    mount({ web_status: { version: '1', updated: false, next: '2', hidden: true } });
    await settle();
    expect(reloads).toBe(0);
    program.hold.add('web_status');
    await vi.advanceTimersByTimeAsync(60_000);
    player.playing = true;
    program.held.get('web_status')!({ version: '1', updated: false, next: '2', hidden: true });
    await settle();
    expect(reloads).toBe(0);
  });

  it('shows the offline notice from the program and the browser, and detaches at unmount', async () => {
    const { view } = mount({});
    fire('qn:desktop-offline');
    expect(view.offline).toBe(true);
    fire('online');
    expect(view.offline).toBe(false);
    fire('offline');
    expect(view.offline).toBe(true);
    fire('qn:desktop-online');
    expect(view.offline).toBe(false);

    unmount!();
    unmount = null;
    fire('qn:desktop-offline');
    fire('qn:desktop-media', 'next');
    const before = program.calls.length;
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(view.offline).toBe(false);
    expect(player.log).toEqual([]);
    expect(program.calls.length).toBe(before);
  });
});
