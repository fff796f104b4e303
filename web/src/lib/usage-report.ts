// The usage report of a visit (one document's life): the service hears of its
// start, of the last activity now and then, and of its end, each time with the
// start, the last activity, the end (once known) and the length so far.
// Reports are best effort: a failure is ignored.
import { signInToken } from '$lib/auth/token';
import { newId } from '$lib/facts/events';

export const USAGE_PATH = '/api/me/session';
export const USAGE_TIMEOUT_MS = 15_000;
/** Activity is reported at most this often. */
export const ACTIVITY_REPORT_MS = 300_000;
const ACTIVITY_EVENTS = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

export type VisitStage = 'start' | 'activity' | 'end';

export interface VisitReport {
  visitId: string;
  stage: VisitStage;
  /** Milliseconds since 1970. */
  startedAt: number;
  lastActiveAt: number;
  endedAt: number | null;
  /** Milliseconds from the start to the end, or to now while the visit lasts. */
  durationMs: number;
}

export interface UsageDeps {
  token(): string | null;
  now(): number;
  fetch?: typeof fetch;
}

export class UsageReporter {
  private readonly visitId = newId();
  private readonly startedAt: number;
  private lastActiveAt: number;
  private lastReportAt: number;
  private ended = false;

  constructor(private readonly deps: UsageDeps) {
    this.startedAt = this.lastActiveAt = this.lastReportAt = deps.now();
  }

  start(): void {
    this.report('start');
  }

  /** The user did something; reported when the last report is old enough. */
  active(): void {
    if (this.ended) return;
    const now = this.deps.now();
    this.lastActiveAt = now;
    if (now - this.lastReportAt >= ACTIVITY_REPORT_MS) this.report('activity');
  }

  /** The visit closes: the last report, sent to outlive the page. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.report('end');
  }

  private report(stage: VisitStage): void {
    const now = this.deps.now();
    this.lastReportAt = now;
    const body: VisitReport = {
      visitId: this.visitId,
      stage,
      startedAt: this.startedAt,
      lastActiveAt: this.lastActiveAt,
      endedAt: stage === 'end' ? now : null,
      durationMs: now - this.startedAt
    };
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const token = this.deps.token();
    if (token) headers.Authorization = `Bearer ${token}`;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), USAGE_TIMEOUT_MS);
    try {
      const send = this.deps.fetch ?? globalThis.fetch;
      Promise.resolve(
        send(USAGE_PATH, {
          method: 'POST',
          headers,
          body: JSON.stringify(body),
          cache: 'no-store',
          credentials: 'same-origin',
          keepalive: stage === 'end',
          signal: controller.signal
        })
      )
        .then((response) => response.body?.cancel())
        .catch(() => {})
        .finally(() => clearTimeout(timer));
    } catch {
      clearTimeout(timer);
    }
  }
}

/** Reports this page's visit; returns the function that stops watching (without ending the visit). */
export function startUsageReport(): () => void {
  const reporter = new UsageReporter({ token: signInToken, now: () => Date.now() });
  const onActive = () => reporter.active();
  const onVisible = () => {
    if (document.visibilityState === 'visible') reporter.active();
  };
  const onLeave = () => reporter.end();
  for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActive, { capture: true, passive: true });
  document.addEventListener('visibilitychange', onVisible);
  window.addEventListener('pagehide', onLeave);
  reporter.start();
  return () => {
    for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onActive, { capture: true });
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener('pagehide', onLeave);
  };
}
