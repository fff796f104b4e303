// The desktop group of the settings screen without its markup: the three
// switches, the version row and the manual update check.
import type { DesktopInfo, UpdateInfo, WebStatus } from './types';

export type Outcome = '' | 'latest' | 'failed';

export interface SettingsView {
  autostart: boolean;
  closeToTray: boolean;
  sharing: boolean;
  version: string;
  checking: boolean;
  installing: boolean;
  appUpdate: UpdateInfo | null;
  web: WebStatus | null;
  outcome: Outcome;
  /** Why the program's check failed, in the program's words (it may say
   * that this copy cannot update itself, and how it is updated). */
  failure: string;
}

export function initialSettingsView(): SettingsView {
  return {
    autostart: false,
    closeToTray: true,
    sharing: true,
    version: '',
    checking: false,
    installing: false,
    appUpdate: null,
    web: null,
    outcome: '',
    failure: ''
  };
}

export interface SettingsDeps {
  desktopInfo(): Promise<DesktopInfo>;
  webStatus(): Promise<WebStatus>;
  webCheck(): Promise<WebStatus>;
  desktopAutostart(enabled: boolean): Promise<boolean>;
  desktopCloseToTray(enabled: boolean): Promise<boolean>;
  updateCheck(): Promise<UpdateInfo | null>;
  updateInstall(): Promise<unknown>;
  discordSharing(): boolean;
  setDiscordSharing(on: boolean): void;
  reload(): void;
}

const ignore = () => {};

/** The text of a refusal: the program refuses with a string. */
function refusalText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  return reason instanceof Error ? reason.message : '';
}

/** The text of an answer's `next`, or null. */
function nextOf(web: WebStatus | null): string | null {
  return web && typeof web.next === 'string' && web.next !== '' ? web.next : null;
}

export type RowButton = 'restart' | 'reload' | 'check';

export interface VersionRow {
  /** Which text the strong line shows, and the value in its {}. */
  strong: { key: 'ready' | 'webReady' | 'version'; value: string };
  small: { key: 'latest' } | { key: 'failed'; why: string } | { key: 'updated'; at: number } | null;
  button: RowButton;
}

export function versionRow(view: SettingsView): VersionRow {
  const next = nextOf(view.web);
  const strong: VersionRow['strong'] = view.appUpdate
    ? { key: 'ready', value: view.appUpdate.version }
    : next
      ? { key: 'webReady', value: '' }
      : { key: 'version', value: view.version };
  let small: VersionRow['small'] = null;
  if (view.outcome === 'latest') small = { key: 'latest' };
  else if (view.outcome === 'failed') small = { key: 'failed', why: view.failure };
  else if (view.web?.updated === true && !view.appUpdate && !next) {
    const at = Number(view.web.version);
    if (view.web.version !== '' && Number.isFinite(at)) small = { key: 'updated', at };
  }
  return { strong, small, button: view.appUpdate ? 'restart' : next ? 'reload' : 'check' };
}

/** Day, short month, year, hours and minutes in the screen's language. */
export function updatedAt(ms: number, thai: boolean): string {
  return new Intl.DateTimeFormat(thai ? 'th-TH' : 'en-GB', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit'
  }).format(new Date(ms));
}

export class SettingsController {
  constructor(
    readonly view: SettingsView,
    private readonly deps: SettingsDeps
  ) {}

  mount(): void {
    this.view.sharing = this.deps.discordSharing();
    this.deps.desktopInfo().then((info) => {
      if (!info || typeof info !== 'object') return;
      if (typeof info.version === 'string') this.view.version = info.version;
      if (typeof info.autostart === 'boolean') this.view.autostart = info.autostart;
      if (typeof info.closeToTray === 'boolean') this.view.closeToTray = info.closeToTray;
    }, ignore);
    this.deps.webStatus().then((web) => {
      if (web && typeof web === 'object') this.view.web = web;
    }, ignore);
  }

  async setAutostart(on: boolean): Promise<void> {
    this.view.autostart = on;
    try {
      this.view.autostart = (await this.deps.desktopAutostart(on)) === true;
    } catch {
      this.view.autostart = !on;
    }
  }

  async setCloseToTray(on: boolean): Promise<void> {
    try {
      this.view.closeToTray = (await this.deps.desktopCloseToTray(on)) === true;
    } catch {
      // Refused (the program could not save it): the switch shows what
      // holds in the program, which the tray may have changed meanwhile.
      this.view.closeToTray = !on;
      try {
        const info = await this.deps.desktopInfo();
        if (info && typeof info.closeToTray === 'boolean') this.view.closeToTray = info.closeToTray;
      } catch {
        // Kept as it was before the change.
      }
    }
  }

  setSharing(on: boolean): void {
    this.view.sharing = on;
    this.deps.setDiscordSharing(on);
  }

  async check(): Promise<void> {
    if (this.view.checking) return;
    this.view.checking = true;
    this.view.outcome = '';
    this.view.failure = '';
    const [app, web] = await Promise.allSettled([this.deps.updateCheck(), this.deps.webCheck()]);
    this.view.appUpdate = app.status === 'fulfilled' && app.value ? app.value : null;
    if (web.status === 'fulfilled' && web.value && typeof web.value === 'object') this.view.web = web.value;
    if (!this.view.appUpdate && !nextOf(this.view.web)) {
      this.view.outcome = app.status === 'rejected' ? 'failed' : 'latest';
      if (app.status === 'rejected') this.view.failure = refusalText(app.reason);
    }
    this.view.checking = false;
  }

  install(): void {
    this.view.installing = true;
    this.deps.updateInstall().catch(() => (this.view.installing = false));
  }

  reload(): void {
    this.deps.reload();
  }
}
