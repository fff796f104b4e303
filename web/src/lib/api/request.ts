// Requests to the service's API on the page's own origin. Inside the desktop
// program they reach the local proxy, which answers 502 with X-QN-Desktop
// "offline" when the service cannot be reached; reads get one more try then.
import { signInToken, signOutLocally } from '$lib/auth/token';
import { apiErrorFrom, TimeoutError } from './errors';
import { mustReadFresh } from './fresh';

export { ApiError, TimeoutError } from './errors';

export const ATTEMPT_TIMEOUT_MS = 20_000;
export const RETRY_DELAY_MS = 700;
export const OFFLINE_WAIT_MS = 10_000;

export interface ApiOptions {
  method?: string;
  headers?: HeadersInit;
  /** Text, binary or form data is sent as it is; any other value as JSON. */
  body?: unknown;
  cache?: RequestCache;
  signal?: AbortSignal;
}

type Outcome = { kind: 'answer'; response: Response; text: string } | { kind: 'retry' };

function isRawBody(body: unknown): body is BodyInit {
  return (
    typeof body === 'string' ||
    body instanceof ArrayBuffer ||
    ArrayBuffer.isView(body) ||
    (typeof Blob !== 'undefined' && body instanceof Blob) ||
    (typeof FormData !== 'undefined' && body instanceof FormData) ||
    (typeof URLSearchParams !== 'undefined' && body instanceof URLSearchParams) ||
    (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream)
  );
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The request was aborted', 'AbortError');
}

/** Waits `ms`, ending early with the caller's abort. */
function pause(ms: number, signal?: AbortSignal, until?: (wake: () => void) => () => void): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError(signal));
    let stopWaiting = () => {};
    const done = () => {
      clearTimeout(timer);
      stopWaiting();
      signal?.removeEventListener('abort', onAbort);
    };
    const onAbort = () => {
      done();
      reject(abortError(signal!));
    };
    const timer = setTimeout(() => {
      done();
      resolve();
    }, ms);
    if (until) {
      stopWaiting = until(() => {
        done();
        resolve();
      });
    }
    signal?.addEventListener('abort', onAbort);
  });
}

function browserOffline(): boolean {
  return typeof navigator !== 'undefined' && navigator.onLine === false;
}

/** After a network failure: 700 ms, or while the browser has no network, until it returns (at most 10 s). */
function waitBeforeRetry(signal?: AbortSignal): Promise<void> {
  if (!browserOffline() || typeof window === 'undefined') return pause(RETRY_DELAY_MS, signal);
  return pause(OFFLINE_WAIT_MS, signal, (wake) => {
    window.addEventListener('online', wake);
    return () => window.removeEventListener('online', wake);
  });
}

async function attempt(path: string, init: RequestInit, first: boolean, signal?: AbortSignal): Promise<Outcome> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, ATTEMPT_TIMEOUT_MS);
  const forward = () => controller.abort(signal?.reason);
  if (signal?.aborted) forward();
  else signal?.addEventListener('abort', forward);
  try {
    const response = await fetch(path, { ...init, signal: controller.signal });
    if (first && (response.status === 502 || response.status === 503 || response.status === 504)) {
      response.body?.cancel().catch(() => {});
      return { kind: 'retry' };
    }
    const text = await response.text();
    return { kind: 'answer', response, text };
  } catch (error) {
    if (timedOut) throw new TimeoutError();
    throw error;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', forward);
  }
}

function finish<T>(response: Response, text: string, hadToken: boolean): T {
  if (response.ok) {
    if (text.trim() === '') return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw apiErrorFrom(response.status, response.statusText, 'The answer is not JSON');
    }
  }
  if (response.status === 401 && hadToken) signOutLocally();
  throw apiErrorFrom(response.status, response.statusText, text);
}

/**
 * Sends one API request and returns its parsed JSON answer. Fails with an
 * ApiError for any answer outside 2xx, a TimeoutError, or the network's error.
 */
export async function apiRequest<T = unknown>(path: string, options: ApiOptions = {}): Promise<T> {
  const method = (options.method ?? 'GET').toUpperCase();
  const headers = new Headers(options.headers);
  const token = signInToken();
  if (token) headers.set('Authorization', `Bearer ${token}`);

  let body: BodyInit | undefined;
  if (options.body !== undefined && options.body !== null) {
    body = isRawBody(options.body) ? options.body : JSON.stringify(options.body);
    const isForm = typeof FormData !== 'undefined' && options.body instanceof FormData;
    if (!isForm && !headers.has('Content-Type')) headers.set('Content-Type', 'application/json');
  }

  const init: RequestInit = { method, headers };
  if (body !== undefined) init.body = body;
  if (options.cache) init.cache = options.cache;
  else if (method === 'GET' && mustReadFresh(path)) init.cache = 'reload';

  const signal = options.signal;
  if (method !== 'GET' && method !== 'HEAD') {
    const response = await fetch(path, signal ? { ...init, signal } : init);
    return finish<T>(response, await response.text(), !!token);
  }

  let outcome: Outcome;
  try {
    outcome = await attempt(path, init, true, signal);
    if (outcome.kind === 'retry') await pause(RETRY_DELAY_MS, signal);
  } catch (error) {
    // Only a failure of the network itself earns the second try.
    if (error instanceof TimeoutError || signal?.aborted) throw error;
    await waitBeforeRetry(signal);
    outcome = { kind: 'retry' };
  }
  if (outcome.kind === 'retry') outcome = await attempt(path, init, false, signal);
  if (outcome.kind !== 'answer') throw new Error('unreachable: the second attempt always answers');
  return finish<T>(outcome.response, outcome.text, !!token);
}
