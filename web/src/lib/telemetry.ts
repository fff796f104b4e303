// Usage reports go straight to the service: inside the desktop program the
// page's own origin is the local proxy, which has nothing to do with them.
import { SERVICE_ORIGIN } from '$lib/config';

export interface TelemetryEvent {
  type: string;
  meta: Record<string, unknown>;
  at: number;
  shell: string;
}

const FLUSH_AFTER_MS = 5_000;
const FLUSH_AT = 20;

/** "desktop" or "app" inside a shell, else "web". */
export function shellLabel(): string {
  if (typeof document === 'undefined') return 'web';
  const mark = document.documentElement.getAttribute('data-shell');
  if (mark === 'desktop') return 'desktop';
  if (mark === 'app') return typeof window.__QN_SHELL__?.kind === 'string' ? window.__QN_SHELL__.kind : 'app';
  return 'web';
}

export class TelemetryRecorder {
  private queue: TelemetryEvent[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly endpoint: string;

  constructor(origin = SERVICE_ORIGIN) {
    this.endpoint = `${origin}/api/telemetry`;
  }

  record(type: string, meta: Record<string, unknown> = {}): void {
    this.queue.push({ type, meta, at: Date.now(), shell: shellLabel() });
    if (this.queue.length >= FLUSH_AT) this.flush();
    else if (!this.timer) this.timer = setTimeout(() => this.flush(), FLUSH_AFTER_MS);
  }

  /** Sends what is queued; as a beacon when the page is going away. */
  flush(leaving = false): void {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.queue.length === 0) return;
    const body = JSON.stringify({ events: this.queue });
    this.queue = [];
    if (leaving && typeof navigator !== 'undefined' && typeof navigator.sendBeacon === 'function') {
      try {
        if (navigator.sendBeacon(this.endpoint, new Blob([body], { type: 'text/plain' }))) return;
      } catch {
        // fall back to a keepalive request
      }
    }
    try {
      fetch(this.endpoint, {
        method: 'POST',
        body,
        headers: { 'Content-Type': 'text/plain' },
        keepalive: true,
        credentials: 'omit'
      }).catch(() => {});
    } catch {
      // reports are best effort
    }
  }

  /** Flushes as a beacon whenever the page is hidden or left. */
  attach(): () => void {
    const onHide = () => {
      if (document.visibilityState === 'hidden') this.flush(true);
    };
    const onLeave = () => this.flush(true);
    document.addEventListener('visibilitychange', onHide);
    window.addEventListener('pagehide', onLeave);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      window.removeEventListener('pagehide', onLeave);
    };
  }
}

export const telemetry = new TelemetryRecorder();
