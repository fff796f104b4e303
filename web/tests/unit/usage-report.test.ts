// The usage report of a visit under fake timers: what each report carries,
// how often activity is reported, and that failures go unnoticed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UsageReporter, type VisitReport } from '$lib/usage-report';

const START = 5_000_000;

function recorder(answer: () => Promise<Response>) {
  const calls: { path: string; init: RequestInit; body: VisitReport }[] = [];
  const fetch = vi.fn((path: string, init: RequestInit) => {
    calls.push({ path, init, body: JSON.parse(String(init.body)) });
    return answer();
  });
  return { calls, fetch: fetch as unknown as typeof globalThis.fetch };
}

beforeEach(() => {
  vi.useFakeTimers({ now: START });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('usage report', () => {
  it('reports the start, activity at most every 5 minutes, and the end with keepalive', async () => {
    const { calls, fetch } = recorder(() => Promise.resolve(new Response(null, { status: 204 })));
    let token: string | null = 'signed';
    const visit = new UsageReporter({ token: () => token, now: () => Date.now(), fetch });
    visit.start();
    await vi.advanceTimersByTimeAsync(60_000);
    visit.active(); // a minute in: too soon to report
    await vi.advanceTimersByTimeAsync(240_000);
    visit.active(); // five minutes after the start report
    token = null;
    await vi.advanceTimersByTimeAsync(100_000);
    visit.active();
    await vi.advanceTimersByTimeAsync(20_000);
    visit.end();
    visit.end();
    visit.active();

    expect(calls.map((c) => c.body.stage)).toEqual(['start', 'activity', 'end']);
    const [start, activity, end] = calls.map((c) => c.body);
    expect(start).toEqual({ visitId: expect.any(String), stage: 'start', startedAt: START, lastActiveAt: START, endedAt: null, durationMs: 0 });
    expect(activity).toMatchObject({ lastActiveAt: START + 300_000, endedAt: null, durationMs: 300_000 });
    expect(end).toMatchObject({ lastActiveAt: START + 400_000, endedAt: START + 420_000, durationMs: 420_000 });
    expect(new Set(calls.map((c) => c.body.visitId)).size).toBe(1);
    for (const c of calls) {
      expect(c.path).toBe('/api/me/session');
      expect(c.init).toMatchObject({ method: 'POST', cache: 'no-store', credentials: 'same-origin', keepalive: c.body.stage === 'end' });
      expect(c.init.headers).toMatchObject({ 'Content-Type': 'application/json' });
    }
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer signed');
    expect((calls[2].init.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it('lets a failed or unanswered report go: no error, the request given up after 15 s', async () => {
    const signals: AbortSignal[] = [];
    const answers = [
      () => Promise.reject(new TypeError('Failed to fetch')),
      () => Promise.resolve(new Response('{"success":false}', { status: 502, headers: { 'X-QN-Desktop': 'offline' } }))
    ];
    const { calls, fetch } = recorder(() => answers.shift()?.() ?? new Promise<Response>(() => {}));
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      const visit = new UsageReporter({ token: () => null, now: () => Date.now(), fetch });
      visit.start();
      await vi.advanceTimersByTimeAsync(300_000);
      visit.active();
      await vi.advanceTimersByTimeAsync(300_000);
      visit.end();
      signals.push(calls[2].init.signal!);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(signals[0].aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(signals[0].aborted).toBe(true);
      expect(calls).toHaveLength(3);
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});
