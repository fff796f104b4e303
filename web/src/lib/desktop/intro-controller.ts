// The launch intro's timing: it takes over from the boot screen, holds the
// page while the first screen's requests are in flight (at least 1100 ms, at
// most 4500 ms), and shows the welcome card after a sign-in.

export const POLL_EVERY_MS = 100;
export const MIN_SHOW_MS = 1100;
export const MAX_SHOW_MS = 4500;
export const EXIT_MS = 420;
export const WELCOME_MS = 2600;
export const PLAYED_KEY = 'qn-desktop-intro';

export type IntroMode = 'launch' | 'welcome' | null;

export interface IntroView {
  mode: IntroMode;
  leaving: boolean;
  name: string;
  avatar: string | null;
  thai: boolean;
}

export function initialIntroView(): IntroView {
  return { mode: null, leaving: false, name: '', avatar: null, thai: true };
}

/** Whether the poll ends: quiet for two polls in a row after the minimum, or the maximum reached. */
export function pollEnds(elapsed: number, idlePolls: number): boolean {
  return (elapsed >= MIN_SHOW_MS && idlePolls >= 2) || elapsed >= MAX_SHOW_MS;
}

export interface IntroDeps {
  /** The page's API requests in flight (0 without the boot script's counter). */
  busy(): number;
  /** The document has fully loaded. */
  complete(): boolean;
  /** Monotonic milliseconds. */
  now(): number;
  thai(): boolean;
  user(): { name: string; avatar: string | null } | null;
  /** Whether the intro already played in this window; marks it played. */
  takePlayed(): boolean;
  /** Shows the page under the boot screen. */
  removeBoot(): void;
  window: Window;
}

export class IntroController {
  private exitTimer: number | undefined;
  private welcomeTimer: number | undefined;

  constructor(
    readonly view: IntroView,
    private readonly deps: IntroDeps
  ) {}

  private readUser(): void {
    const user = this.deps.user();
    this.view.name = user?.name.trim() ?? '';
    this.view.avatar = user?.avatar ?? null;
  }

  mount(): () => void {
    const { window: win } = this.deps;
    this.view.thai = this.deps.thai();
    this.readUser();
    if (!this.deps.takePlayed()) this.view.mode = 'launch';
    // The overlay is rendered by the next frame, so it stands where the boot screen was.
    win.requestAnimationFrame(() => this.deps.removeBoot());

    const start = this.deps.now();
    let idle = 0;
    const poll = win.setInterval(() => {
      const elapsed = this.deps.now() - start;
      idle = this.deps.busy() === 0 && this.deps.complete() ? idle + 1 : 0;
      if (!pollEnds(elapsed, idle)) return;
      win.clearInterval(poll);
      if (this.view.mode === 'launch') this.leave();
    }, POLL_EVERY_MS);

    const onWelcome = () => this.welcome();
    const onKey = () => this.leave();
    win.addEventListener('qn:desktop-welcome', onWelcome);
    win.addEventListener('keydown', onKey);
    return () => {
      win.clearInterval(poll);
      win.clearTimeout(this.exitTimer);
      win.clearTimeout(this.welcomeTimer);
      win.removeEventListener('qn:desktop-welcome', onWelcome);
      win.removeEventListener('keydown', onKey);
    };
  }

  leave(): void {
    if (this.view.mode === null || this.view.leaving) return;
    const win = this.deps.window;
    this.view.leaving = true;
    win.clearTimeout(this.welcomeTimer);
    this.exitTimer = win.setTimeout(() => {
      this.view.mode = null;
      this.view.leaving = false;
    }, EXIT_MS);
  }

  welcome(): void {
    const win = this.deps.window;
    this.readUser();
    win.clearTimeout(this.exitTimer);
    this.view.leaving = false;
    this.view.mode = 'welcome';
    win.clearTimeout(this.welcomeTimer);
    this.welcomeTimer = win.setTimeout(() => this.leave(), WELCOME_MS);
  }
}
