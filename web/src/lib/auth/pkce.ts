// The pieces of an authorisation-code exchange with PKCE (RFC 7636, S256).

export const REQUEST_TIMEOUT_MS = 15_000;

export function base64url(bytes: Uint8Array): string {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** `bytes` random bytes from the platform's cryptographic generator, in base64url form without padding. */
export function randomToken(bytes = 32): string {
  const buffer = new Uint8Array(bytes);
  crypto.getRandomValues(buffer);
  return base64url(buffer);
}

/** The S256 challenge of a verifier. */
export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

/** A fetch that is aborted when `ms` pass before it settles. */
export async function timedFetch(url: string, options: RequestInit = {}, ms = REQUEST_TIMEOUT_MS): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await fetch(url, { ...options, signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

/** A JSON POST to the page's own origin, never cached, with a time-out. */
export function postJson(path: string, body: Record<string, string>): Promise<Response> {
  return timedFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    cache: 'no-store',
    credentials: 'same-origin'
  });
}

/** `data[key]` when `data` is an object, else undefined. */
export const member = (data: unknown, key: string): unknown =>
  data && typeof data === 'object' ? (data as Record<string, unknown>)[key] : undefined;

/**
 * The JSON body of a reply, or null when it is not JSON; a body that stops
 * coming counts as none after `ms`, so a stalled service cannot hold a sign-in.
 */
export async function readJson(response: Response, ms = REQUEST_TIMEOUT_MS): Promise<unknown> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stalled = new Promise<null>((done) => {
    timer = setTimeout(() => {
      response.body?.cancel().catch(() => {});
      done(null);
    }, ms);
  });
  try {
    const text = await Promise.race([response.text().catch(() => null), stalled]);
    if (text === null) return null;
    try {
      return JSON.parse(text) as unknown;
    } catch {
      return null;
    }
  } finally {
    clearTimeout(timer);
  }
}
