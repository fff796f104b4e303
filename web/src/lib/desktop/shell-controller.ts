// The behaviour of DesktopShell without its markup: what it calls on the
// program at mount, what it records, how it reacts to the program's events,
// the keyboard, and when it moves the page onto a newer web bundle. The view
// object it writes is the component's reactive state (a plain object in tests).
import {
  acceptMedia,
  NO_MEDIA,
  reloadNow,
  reloadWorthAsking,
  runMedia,
  shortcutFor,
  type KeyLike,
  type LaunchPlatform,
  type MediaPlayer,
  type MediaSource
} from './shell-rules';
import type { DesktopInfo, UpdateInfo, WebStatus } from './types';

export const ACTIVITY_EVERY_MS = 1_800_000;
export const RELOAD_CHECK_EVERY_MS = 60_000;

export interface ShellView {
  thai: boolean;
  /** The program update the bar offers. */
  update: UpdateInfo | null;
  /** The user chose "Later". */
  dismissed: boolean;
  installing: boolean;
  offline: boolean;
}

export function initialView(): ShellView {
  return { thai: true, update: null, dismissed: false, installing: false, offline: false };
}

export interface ShellBridge {
  desktopLanguage(language: 'th' | 'en'): Promise<unknown>;
  desktopInfo(): Promise<DesktopInfo>;
  desktopReported(): Promise<unknown>;
  desktopMarkActive(day: string): Promise<boolean>;
  updateReady(): Promise<UpdateInfo | null>;
  updateInstall(): Promise<unknown>;
  webReady(): Promise<unknown>;
  webStatus(): Promise<WebStatus>;
}

export interface ShellPlayer extends MediaPlayer {
  current: unknown;
  volume: number;
  setVolume(volume: number): void;
  seek(seconds: number): void;
}

export interface ShellDeps {
  bridge: ShellBridge;
  /** Null when the page has no player: media actions and the Ctrl shortcuts do nothing then. */
  player: ShellPlayer | null;
  record(type: string, meta: Record<string, unknown>): void;
  signedIn(): boolean;
  /** The language setting at mount. */
  language(): 'th' | 'en';
  navigate(path: string): void;
  reload(): void;
  /** Monotonic milliseconds. */
  now(): number;
  today(): string;
  platform(): Promise<LaunchPlatform>;
  window: Window;
}

const ignore = () => {};

export class ShellController {
  programVersion = '';
  webPending = false;
  private featuresSeen = new Set<string>();
  private lastMedia = NO_MEDIA;

  constructor(
    readonly view: ShellView,
    private readonly deps: ShellDeps
  ) {}

  /** Starts everything; the returned function stops it again. No step waits for another. */
  mount(): () => void {
    const { bridge, window: win } = this.deps;
    const thai = this.deps.language() === 'th';
    this.view.thai = thai;
    bridge.desktopLanguage(thai ? 'th' : 'en').catch(ignore);
    void this.launchTelemetry();
    const activity = win.setInterval(() => void this.markActive(), ACTIVITY_EVERY_MS);
    bridge.updateReady().then((update) => {
      if (update) this.view.update = update;
    }, ignore);
    bridge.webReady().catch(ignore);
    bridge.webStatus().then((status) => {
      if (status?.next) this.webPending = true;
    }, ignore);
    const reloadTimer = win.setInterval(() => void this.reloadCheck(), RELOAD_CHECK_EVERY_MS);

    const root = win.document.documentElement;
    const observer = new MutationObserver(() => this.languageChanged(root.getAttribute('lang')));
    observer.observe(root, { attributes: true, attributeFilter: ['lang'] });
    const detail = (e: Event) => (e as CustomEvent).detail;
    const listeners: [string, (e: Event) => void][] = [
      ['qn:desktop-media', (e) => this.media(String(detail(e)), 'native')],
      ['qn:desktop-seek', (e) => this.seek(detail(e))],
      ['qn:desktop-feature', (e) => this.feature(String(detail(e)))],
      ['qn:desktop-update', (e) => this.updateStage(detail(e))],
      ['qn:desktop-web-update', () => this.webUpdate()],
      ['qn:desktop-offline', () => (this.view.offline = true)],
      ['offline', () => (this.view.offline = true)],
      ['qn:desktop-online', () => (this.view.offline = false)],
      ['online', () => (this.view.offline = false)],
      ['keydown', (e) => this.keydown(e as KeyboardEvent)]
    ];
    for (const [name, fn] of listeners) win.addEventListener(name, fn);
    this.view.offline = win.navigator.onLine === false;

    return () => {
      win.clearInterval(activity);
      win.clearInterval(reloadTimer);
      observer.disconnect();
      for (const [name, fn] of listeners) win.removeEventListener(name, fn);
    };
  }

  languageChanged(attribute: string | null): void {
    const thai = attribute !== 'en';
    if (thai === this.view.thai) return;
    this.view.thai = thai;
    this.deps.bridge.desktopLanguage(thai ? 'th' : 'en').catch(ignore);
  }

  private signedIn(): string {
    return this.deps.signedIn() ? 'yes' : 'no';
  }

  async launchTelemetry(): Promise<void> {
    const { bridge, record } = this.deps;
    let info: DesktopInfo;
    try {
      info = await bridge.desktopInfo();
    } catch {
      return;
    }
    if (!info || typeof info !== 'object') return;
    this.programVersion = typeof info.version === 'string' ? info.version : '';
    const version = this.programVersion;
    if (info.reported !== true) {
      if (info.firstRun === true) {
        const { os, arch } = await this.deps.platform();
        record('DESKTOP_INSTALL', { version, os, arch });
      }
      if (typeof info.updatedFrom === 'string' && info.updatedFrom !== '') {
        record('DESKTOP_UPDATED', { version, from: info.updatedFrom });
      }
      record('DESKTOP_LAUNCH', { version, how: info.how, signedIn: this.signedIn() });
      bridge.desktopReported().catch(ignore);
    }
    await this.markActive();
  }

  async markActive(): Promise<void> {
    if (!this.programVersion) return;
    let stored = false;
    try {
      stored = (await this.deps.bridge.desktopMarkActive(this.deps.today())) === true;
    } catch {
      stored = false;
    }
    if (stored) this.deps.record('DESKTOP_ACTIVE', { version: this.programVersion, signedIn: this.signedIn() });
  }

  feature(name: string): void {
    if (this.featuresSeen.has(name)) return;
    this.featuresSeen.add(name);
    this.deps.record('DESKTOP_FEATURE', { feature: name });
  }

  media(action: string, source: MediaSource): void {
    const { player } = this.deps;
    if (!player) return;
    const next = acceptMedia(this.lastMedia, action, source, this.deps.now());
    if (!next) return;
    this.lastMedia = next;
    runMedia(action, player);
  }

  seek(detail: unknown): void {
    const { player } = this.deps;
    const seconds = Number(detail);
    if (player?.current && Number.isFinite(seconds)) player.seek(seconds);
  }

  updateStage(detail: unknown): void {
    if (!detail || typeof detail !== 'object') return;
    const { stage, version, notes, reason } = detail as Record<string, unknown>;
    const text = (v: unknown) => (typeof v === 'string' ? v : '');
    switch (stage) {
      case 'found':
        this.deps.record('DESKTOP_UPDATE_FOUND', { version: text(version) });
        break;
      case 'ready':
        this.view.update = { version: text(version), notes: typeof notes === 'string' ? notes : null };
        this.view.dismissed = false;
        break;
      case 'installing':
        this.deps.record('DESKTOP_UPDATE_INSTALLED', { version: text(version) });
        break;
      case 'failed':
        this.view.installing = false;
        this.deps.record('DESKTOP_UPDATE_FAILED', { version: text(version), reason: text(reason) || 'unknown' });
        break;
    }
  }

  webUpdate(): void {
    this.webPending = true;
    void this.reloadCheck();
  }

  async reloadCheck(): Promise<void> {
    const playing = () => this.deps.player?.playing === true;
    if (!reloadWorthAsking(this.webPending, playing())) return;
    let status: WebStatus;
    try {
      status = await this.deps.bridge.webStatus();
    } catch {
      return;
    }
    if (reloadNow(status, playing())) this.deps.reload();
  }

  later(): void {
    this.view.dismissed = true;
  }

  install(): void {
    this.view.installing = true;
    this.deps.bridge.updateInstall().catch(() => (this.view.installing = false));
  }

  keydown(e: KeyLike & { preventDefault(): void }): void {
    const { player } = this.deps;
    const shortcut = shortcutFor(e, !!player);
    if (!shortcut) return;
    e.preventDefault();
    if (shortcut.kind === 'media') {
      this.media(shortcut.action, 'page');
    } else if (shortcut.kind === 'volume' && player) {
      player.setVolume(Math.min(1, Math.max(0, player.volume + shortcut.delta)));
    } else if (shortcut.kind === 'search') {
      const field = this.deps.window.document.querySelector<HTMLElement>('.search-field input, input[type="search"]');
      if (field) field.focus();
      else this.deps.navigate('/search');
    }
    this.feature(shortcut.feature);
  }
}
