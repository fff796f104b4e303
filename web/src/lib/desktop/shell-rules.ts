// The decisions of the desktop shell component, kept apart from its view so
// each can be checked on its own: media de-duplication, the reload rule, the
// local day, the platform for launch reports and the keyboard shortcuts.
import type { WebStatus } from './types';

export type MediaSource = 'native' | 'page';

export interface LastMedia {
  kind: string;
  source: MediaSource | '';
  /** Monotonic milliseconds. */
  at: number;
}

export const NO_MEDIA: LastMedia = { kind: '', source: '', at: 0 };

/** One key press can reach both the page and the program; the later copy within this window is dropped. */
export const MEDIA_REPEAT_MS = 500;

export function mediaKind(action: string): string {
  return action === 'play' || action === 'pause' ? 'play_pause' : action;
}

/** The new last action when this one is carried out, or null when it is the other source's copy of the last. */
export function acceptMedia(last: LastMedia, action: string, source: MediaSource, now: number): LastMedia | null {
  const kind = mediaKind(action);
  if (kind === last.kind && source !== last.source && now - last.at < MEDIA_REPEAT_MS) return null;
  return { kind, source, at: now };
}

export interface MediaPlayer {
  playing: boolean;
  toggle(): void;
  step(delta: 1 | -1): void;
}

export function runMedia(action: string, player: MediaPlayer): void {
  switch (action) {
    case 'play_pause':
      player.toggle();
      break;
    case 'play':
      if (!player.playing) player.toggle();
      break;
    case 'pause':
      if (player.playing) player.toggle();
      break;
    case 'next':
      player.step(1);
      break;
    case 'previous':
      player.step(-1);
      break;
  }
}

/** Whether a reload check may ask the program at all. */
export function reloadWorthAsking(webPending: boolean, playing: boolean): boolean {
  return webPending && !playing;
}

/** Whether the page moves onto the waiting bundle now: only unseen and silent. */
export function reloadNow(status: WebStatus | null | undefined, playing: boolean): boolean {
  return !!status && !!status.next && status.hidden === true && !playing;
}

/** The local date as YYYY-MM-DD. */
export function localDay(date: Date): string {
  const pad = (n: number, width = 2) => String(n).padStart(width, '0');
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export interface LaunchPlatform {
  os: string;
  arch: string;
}

interface ClientHints {
  platform?: string;
  getHighEntropyValues?(hints: string[]): Promise<{ platform?: string; platformVersion?: string; architecture?: string }>;
}

/** Linux from the user agent, which is all WebKitGTK offers. */
function fromUserAgent(userAgent: string): LaunchPlatform {
  if (!/linux/i.test(userAgent) || /android/i.test(userAgent)) return { os: 'other', arch: 'x64' };
  return { os: 'linux', arch: /aarch64|arm64|armv8/i.test(userAgent) ? 'arm64' : 'x64' };
}

/**
 * `os` and `arch` for the install report. Windows hosts give client hints
 * (win10 or win11 from the platform version); the Linux web view has none,
 * so its user agent names the system and the processor.
 */
export async function launchPlatform(nav: { userAgentData?: unknown; userAgent?: string } | undefined): Promise<LaunchPlatform> {
  const userAgent = typeof nav?.userAgent === 'string' ? nav.userAgent : '';
  const hints = nav?.userAgentData as ClientHints | undefined;
  if (!hints || typeof hints.getHighEntropyValues !== 'function') return fromUserAgent(userAgent);
  let values: Awaited<ReturnType<NonNullable<ClientHints['getHighEntropyValues']>>>;
  try {
    values = await hints.getHighEntropyValues(['platformVersion', 'architecture']);
  } catch {
    return fromUserAgent(userAgent);
  }
  const arch = values?.architecture === 'arm' ? 'arm64' : 'x64';
  if ((values?.platform ?? hints.platform) === 'Linux') return { os: 'linux', arch };
  const major = typeof values?.platformVersion === 'string' ? values.platformVersion.split('.')[0] : '';
  if (!/^\d+$/.test(major)) return { os: 'other', arch };
  return { os: Number(major) >= 13 ? 'win11' : 'win10', arch };
}

/** What a key press asks of the page, and the feature it counts as. */
export type Shortcut =
  | { kind: 'media'; action: 'play_pause' | 'next' | 'previous'; feature: 'media_key' | 'shortcut' }
  | { kind: 'volume'; delta: 0.1 | -0.1; feature: 'shortcut' }
  | { kind: 'search'; feature: 'shortcut' };

const MEDIA_KEYS: Record<string, 'play_pause' | 'next' | 'previous'> = {
  MediaPlayPause: 'play_pause',
  MediaTrackNext: 'next',
  MediaTrackPrevious: 'previous'
};

function inside(target: EventTarget | null, selector: string): boolean {
  const el = target as Element | null;
  return !!el && typeof el.closest === 'function' && el.closest(selector) !== null;
}

const EDITABLE = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';

/** An element that takes typed text keeps its keys, however it became editable. */
function takesText(target: EventTarget | null): boolean {
  return inside(target, EDITABLE) || (target as HTMLElement | null)?.isContentEditable === true;
}
const CONTROL = 'button, a, [role="button"], [role="slider"]';

export interface KeyLike {
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
}

/** The page's shortcuts; `hasPlayer` gates the Ctrl/Meta ones. Media keys work even in text fields. */
export function shortcutFor(e: KeyLike, hasPlayer: boolean): Shortcut | null {
  if (e.defaultPrevented || e.altKey) return null;
  const media = MEDIA_KEYS[e.key];
  if (media) return { kind: 'media', action: media, feature: 'media_key' };
  if (takesText(e.target)) return null;
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === ' ' && !mod) {
    return inside(e.target, CONTROL) ? null : { kind: 'media', action: 'play_pause', feature: 'shortcut' };
  }
  if (!mod || !hasPlayer) return null;
  switch (e.key) {
    case 'ArrowRight':
      return { kind: 'media', action: 'next', feature: 'shortcut' };
    case 'ArrowLeft':
      return { kind: 'media', action: 'previous', feature: 'shortcut' };
    case 'ArrowUp':
      return { kind: 'volume', delta: 0.1, feature: 'shortcut' };
    case 'ArrowDown':
      return { kind: 'volume', delta: -0.1, feature: 'shortcut' };
    case 'k':
    case 'K':
    case 'f':
    case 'F':
      return { kind: 'search', feature: 'shortcut' };
  }
  return null;
}
