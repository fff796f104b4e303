// The only way the client talks to the desktop program. Loading this module
// does nothing; the same build runs as the web site, in the mobile shells and
// during prerendering, where every call here is harmless.
import { readItem, writeItem } from '$lib/storage';
import type { DesktopInfo, NowPlaying, UpdateInfo, WebStatus } from './types';

export type { DesktopInfo, NowPlaying, UpdateEvent, UpdateInfo, WebStatus } from './types';

export const NOT_IN_DESKTOP = 'Not in the desktop app';
const SHARING_KEY = 'qn-desktop-discord';

/** True when the boot script marked the page as hosted by the desktop program. */
export function isDesktop(): boolean {
  return typeof document !== 'undefined' && document.documentElement?.getAttribute('data-shell') === 'desktop';
}

/**
 * Calls one program command. Resolves with its JSON result and rejects with the
 * program's plain error text; no time-out, retry or translation is added here.
 */
export function invokeDesktop<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = typeof globalThis !== 'undefined' ? (globalThis as { __QN_IPC__?: Window['__QN_IPC__'] }).__QN_IPC__ : undefined;
  if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject(new Error(NOT_IN_DESKTOP));
  try {
    return (args === undefined ? ipc.invoke(cmd) : ipc.invoke(cmd, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export const desktopInfo = () => invokeDesktop<DesktopInfo>('desktop_info');
export const desktopReported = () => invokeDesktop<null>('desktop_reported');
export const desktopMarkActive = (day: string) => invokeDesktop<boolean>('desktop_mark_active', { day });
export const desktopLanguage = (language: 'th' | 'en') => invokeDesktop<null>('desktop_language', { language });
/** Without an argument (or with null) it reads the setting in force without changing it. */
export const desktopAutostart = (enabled?: boolean | null) =>
  invokeDesktop<boolean>('desktop_autostart', { enabled: enabled ?? null });
export const desktopCloseToTray = (enabled?: boolean | null) =>
  invokeDesktop<boolean>('desktop_close_to_tray', { enabled: enabled ?? null });
export const updateReady = () => invokeDesktop<UpdateInfo | null>('update_ready');
export const updateCheck = () => invokeDesktop<UpdateInfo | null>('update_check');
export const updateInstall = () => invokeDesktop<null>('update_install');
export const webReady = () => invokeDesktop<null>('web_ready');
export const webStatus = () => invokeDesktop<WebStatus>('web_status');
export const webCheck = () => invokeDesktop<WebStatus>('web_check');
export const openInBrowser = (url: string) => invokeDesktop<null>('open_in_browser', { url });

/** Mirrors what plays into the program (window title, tray, media keys, presence). */
export function reportNowPlaying(nowPlaying?: NowPlaying | null): void {
  if (!isDesktop()) return;
  const call = nowPlaying ? invokeDesktop('presence_set', { nowPlaying }) : invokeDesktop('presence_clear');
  call.catch(() => {});
}

/** Sharing is on unless the user turned it off; unreadable storage means on. */
export function discordSharing(): boolean {
  return readItem('localStorage', SHARING_KEY) !== 'off';
}

export function setDiscordSharing(on: boolean): void {
  writeItem('localStorage', SHARING_KEY, on ? 'on' : 'off');
  if (typeof window !== 'undefined') window.dispatchEvent(new Event('qn:desktop-discord'));
}

// Link delivery lives as long as the document.
const linkHandlers = new Set<(link: string) => void>();
let linkListener = false;

async function drainLinks(): Promise<void> {
  let links: unknown;
  try {
    links = await invokeDesktop<string[]>('take_links');
  } catch {
    return;
  }
  if (!Array.isArray(links)) return;
  // The program hands each link out once: a handler that throws must not cost
  // the other handlers, or the later links, what was already taken.
  for (const link of links) {
    if (typeof link !== 'string') continue;
    for (const handler of [...linkHandlers]) {
      try {
        handler(link);
      } catch (error) {
        console.error('deep-link handler failed', error);
      }
    }
  }
}

/** Receives the deep links the program queued; returns the unsubscribe function. */
export function onDesktopLinks(handler: (link: string) => void): () => void {
  if (!isDesktop()) return () => {};
  linkHandlers.add(handler);
  if (!linkListener) {
    linkListener = true;
    window.addEventListener('qn:desktop-link', () => {
      void drainLinks();
    });
  }
  void drainLinks();
  return () => {
    linkHandlers.delete(handler);
  };
}
