/** The program's launch facts, as `desktop_info` returns them. */
export interface DesktopInfo {
  version: string;
  installId: string;
  firstRun: boolean;
  updatedFrom: string | null;
  how: 'autostart' | 'link' | 'icon';
  reported: boolean;
  autostart: boolean;
  closeToTray: boolean;
}

/** What `web_status` and `web_check` return. Versions are build times in milliseconds, as text. */
export interface WebStatus {
  version: string;
  updated: boolean;
  next: string | null;
  hidden: boolean;
}

/** A downloaded, verified program update waiting to be installed. */
export interface UpdateInfo {
  version: string;
  notes: string | null;
}

/** Detail of `qn:desktop-update`. */
export interface UpdateEvent {
  notes: string | null;
  reason: string | null;
  stage: 'found' | 'ready' | 'installing' | 'failed';
  version: string;
}

/** What the page reports as playing; times in milliseconds since 1970, lengths in seconds. */
export interface NowPlaying {
  title: string;
  artist: string;
  coverUrl: string | null;
  trackUrl: string | null;
  startedAt: number | null;
  endsAt: number | null;
  paused: boolean;
  share: boolean;
  position: number | null;
  duration: number | null;
}

/** The object the desktop program puts on the page before any page script runs. */
export interface DesktopIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

/** What the boot script leaves on the window when a shell hosts the page. */
export interface ShellMark {
  kind: string;
  platform: string;
  post(message: unknown): void;
  busy?: () => number;
  /** Whether the desktop shows the program's tray icon; unknown until the program says. */
  tray?: boolean;
}

declare global {
  interface Window {
    __QN_IPC__?: DesktopIpc;
    __QN_SHELL__?: ShellMark;
  }
}
