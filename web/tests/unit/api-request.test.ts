// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiRequest, TimeoutError } from '$lib/api/request';
import { apiErrorFrom } from '$lib/api/errors';
import { markFresh, markNewsChanged, mustReadFresh } from '$lib/api/fresh';

type Answer = Response | Error | 'hang';

/** A fetch that answers from a script and records what it was sent, with the time. */
function scriptedFetch(answers: Answer[]) {
  const calls: { url: string; init: RequestInit; at: number }[] = [];
  const fetch = vi.fn((url: string, init: RequestInit) => {
    calls.push({ url, init, at: Date.now() });
    const answer = answers.shift() ?? new Response('{}');
    if (answer === 'hang') {
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
  });
  vi.stubGlobal('fetch', fetch);
  return calls;
}

const offline = () =>
  new Response('{"success":false,"error":"Could not reach QN VARNOLT"}', {
    status: 502,
    headers: { 'Content-Type': 'application/json', 'X-QN-Desktop': 'offline' }
  });
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

/** Runs the request to its end under fake timers and reports what came out. */
async function settle<T>(promise: Promise<T>, ms = 60_000) {
  const outcome = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error })
  );
  await vi.advanceTimersByTimeAsync(ms);
  return outcome as Promise<{ value?: T; error?: any }>;
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('retries of reads', () => {
  it.each([
    ['503 then 200', [json({}, 503), json({ ok: 1 })], 2, { ok: 1 }],
    ['the proxy offline answer twice', [offline(), offline()], 2, 502],
    ['a network failure then 200', [new TypeError('Failed to fetch'), json({ ok: 2 })], 2, { ok: 2 }],
    ['404 at once', [json({ error: 'Not found' }, 404)], 1, 404],
    ['500 at once', [json({}, 500)], 1, 500]
  ])('GET answered %s', async (_name, answers, attempts, result) => {
    const calls = scriptedFetch(answers as Answer[]);
    const { value, error } = await settle(apiRequest('/api/tracks'));
    expect(calls).toHaveLength(attempts);
    if (attempts === 2) expect(calls[1].at - calls[0].at).toBe(700);
    if (typeof result === 'number') {
      expect(error).toBeInstanceOf(ApiError);
      expect(error.status).toBe(result);
    } else {
      expect(value).toEqual(result);
    }
  });

  it('gives the offline answer to the caller as an error naming the service', async () => {
    scriptedFetch([offline(), offline()]);
    const { error } = await settle(apiRequest('/api/tracks', { method: 'HEAD' }));
    expect(error.message).toBe('Could not reach QN VARNOLT');
  });

  it('never retries a write', async () => {
    const calls = scriptedFetch([offline()]);
    const { error } = await settle(apiRequest('/api/posts', { method: 'POST', body: { text: 'hi' } }));
    expect(calls).toHaveLength(1);
    expect(error).toMatchObject({ status: 502 });
  });

  it('times out an attempt after 20 s without a second try', async () => {
    const calls = scriptedFetch(['hang', json({})]);
    const request = settle(apiRequest('/api/tracks'), 19_999);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const { error } = await request;
    expect(error).toBeInstanceOf(TimeoutError);
    expect(error.message).toBe('The request timed out');
    expect(calls).toHaveLength(1);
  });

  it('times out a second attempt that hangs', async () => {
    const calls = scriptedFetch([json({}, 504), 'hang']);
    const { error } = await settle(apiRequest('/api/tracks'));
    expect(error).toBeInstanceOf(TimeoutError);
    expect(calls).toHaveLength(2);
  });

  it('waits for the network to come back before the second try', async () => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    const calls = scriptedFetch([new TypeError('Failed to fetch'), json({ ok: 1 })]);
    const request = apiRequest('/api/tracks');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(calls).toHaveLength(1);
    window.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(2);
    expect(calls[1].at - calls[0].at).toBe(3_000);
    await expect(request).resolves.toEqual({ ok: 1 });
  });

  it('tries again after 10 s when the network stays away', async () => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    const calls = scriptedFetch([new TypeError('Failed to fetch'), json({ ok: 1 })]);
    const { value } = await settle(apiRequest('/api/tracks'), 10_000);
    expect(value).toEqual({ ok: 1 });
    expect(calls[1].at - calls[0].at).toBe(10_000);
  });

  it('stops at once when the caller aborts during the pause', async () => {
    const calls = scriptedFetch([json({}, 503), json({})]);
    const controller = new AbortController();
    const outcome = settle(apiRequest('/api/tracks', { signal: controller.signal }), 100);
    await vi.advanceTimersByTimeAsync(0);
    controller.abort();
    const { error } = await outcome;
    expect(error?.name).toBe('AbortError');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(1);
  });
});

describe('what the proxy receives', () => {
  it('carries the token when signed in and sends bodies as JSON', async () => {
    localStorage.setItem('qn_token', 'tok-1');
    const calls = scriptedFetch([json({}), json({})]);
    await settle(apiRequest('/api/posts', { method: 'POST', body: { text: 'hi' } }));
    const form = new FormData();
    form.set('name', 'x');
    await settle(apiRequest('/api/users/me', { method: 'PUT', body: form }));
    const h0 = new Headers(calls[0].init.headers);
    expect(h0.get('Authorization')).toBe('Bearer tok-1');
    expect(h0.get('Content-Type')).toBe('application/json');
    expect(calls[0].init.body).toBe('{"text":"hi"}');
    expect(new Headers(calls[1].init.headers).get('Content-Type')).toBeNull();
  });

  it('sends no Authorization when signed out, and falls back to the session token', async () => {
    const calls = scriptedFetch([json({}), json({})]);
    await settle(apiRequest('/api/tracks'));
    sessionStorage.setItem('auth_token', 'tok-2');
    await settle(apiRequest('/api/tracks'));
    expect(new Headers(calls[0].init.headers).has('Authorization')).toBe(false);
    expect(new Headers(calls[1].init.headers).get('Authorization')).toBe('Bearer tok-2');
  });

  it.each([
    ['GET under a live mark', '/api/news/12?page=2', {}, 'reload'],
    ['GET of the marked path itself', '/API/News', {}, 'reload'],
    ['GET of a path that only shares the prefix', '/api/newsletter', {}, undefined],
    ['the caller’s own mode', '/api/news', { cache: 'no-store' as RequestCache }, 'no-store'],
    ['a write under the mark', '/api/news', { method: 'POST' }, undefined]
  ])('cache mode for %s', async (_name, path, options, mode) => {
    markNewsChanged();
    const calls = scriptedFetch([json({})]);
    await settle(apiRequest(path, options));
    expect(calls[0].init.cache).toBe(mode);
  });

  it('signs out locally on 401 only when the request carried the token', async () => {
    const changed = vi.fn();
    window.addEventListener('qn:auth-change', changed);
    scriptedFetch([json({ error: 'expired' }, 401), json({}, 401)]);
    localStorage.setItem('qn_token', 'tok');
    localStorage.setItem('qn_session', '{"uid":"1","username":"a"}');
    await settle(apiRequest('/api/me'));
    expect(localStorage.getItem('qn_token')).toBeNull();
    expect(localStorage.getItem('qn_session')).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    await settle(apiRequest('/api/me'));
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener('qn:auth-change', changed);
  });

  it('keeps working when storage throws', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    const calls = scriptedFetch([json({ ok: 1 })]);
    const { value } = await settle(apiRequest('/api/news'));
    expect(value).toEqual({ ok: 1 });
    expect(new Headers(calls[0].init.headers).has('Authorization')).toBe(false);
  });
});

describe('API errors', () => {
  it.each([
    ['{"error":"Nope","code":"E1","perk":"gold"}', 'Nope', 'E1', 'gold'],
    ['{"message":"Slow down"}', 'Slow down', undefined, undefined],
    ['plain text', 'plain text', undefined, undefined],
    ['', 'Too Many Requests', undefined, undefined]
  ])('from the body %s', (body, message, code, perk) => {
    const error = apiErrorFrom(429, 'Too Many Requests', body);
    expect(error).toMatchObject({ status: 429, message });
    expect(error.code).toBe(code);
    expect(error.perk).toBe(perk);
  });
});

describe('fresh-read marks', () => {
  it('expire, and setting one drops the expired ones', () => {
    markFresh('/api/playlists/7', 60_000);
    markFresh('/api/news', 20_000);
    expect(mustReadFresh('/api/playlists/7/tracks')).toBe(true);
    vi.advanceTimersByTime(20_000);
    expect(mustReadFresh('/api/news')).toBe(false);
    markFresh('/api/users/ann', 360_000);
    expect(Object.keys(JSON.parse(sessionStorage.getItem('qn-fresh-reads')!))).toEqual(['/api/playlists/7', '/api/users/ann']);
    sessionStorage.setItem('qn-fresh-reads', 'not json');
    expect(mustReadFresh('/api/playlists/7')).toBe(false);
  });
});
