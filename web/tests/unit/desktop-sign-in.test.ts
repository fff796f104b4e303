// @vitest-environment jsdom
import { webcrypto } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DesktopSignIn, REDIRECT_URI, type SignInHost } from '$lib/auth/desktop-sign-in.svelte';
import { pkceChallenge, randomToken } from '$lib/auth/pkce';
import { FakeAuthService } from '../fake-auth-service';

let service: FakeAuthService;
let opened: string[];
let adopted: string[];
let host: SignInHost & { succeeded: ReturnType<typeof vi.fn>; record: ReturnType<typeof vi.fn> };
let welcomes = 0;
const countWelcome = () => welcomes++;
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  if (!globalThis.crypto?.subtle) vi.stubGlobal('crypto', webcrypto);
  localStorage.clear();
  service = new FakeAuthService();
  opened = [];
  adopted = [];
  welcomes = 0;
  window.addEventListener('qn:desktop-welcome', countWelcome);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const answer = service.answer(init.method ?? 'GET', url, String(init.body ?? ''));
      if (!answer) return new Response('{"error":"Not found"}', { status: 404 });
      return new Response(answer.body, { status: answer.status, headers: { 'Content-Type': answer.type } });
    })
  );
  host = {
    isDesktop: () => true,
    openInBrowser: vi.fn(async (url: string) => {
      opened.push(url);
      return null;
    }),
    adoptToken: vi.fn(async (token: string) => {
      adopted.push(token);
      return { uid: 1, id: 1, username: 'ploy' } as never;
    }),
    succeeded: vi.fn(),
    record: vi.fn()
  };
});

afterEach(() => {
  window.removeEventListener('qn:desktop-welcome', countWelcome);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const requestInit = (n: number) => (fetch as unknown as ReturnType<typeof vi.fn>).mock.calls[n][1] as RequestInit;

async function waiting(signIn = new DesktopSignIn(host)) {
  await signIn.startProviderSignIn('google');
  expect(signIn.waiting).toBe(true);
  return signIn;
}

describe('PKCE pieces', () => {
  it('makes unpadded base64url tokens of 43 and 64 characters and the S256 challenge', async () => {
    expect(randomToken()).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(randomToken(48)).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(randomToken()).not.toBe(randomToken());
    // RFC 7636, appendix B
    expect(await pkceChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });
});

describe('desktop sign-in', () => {
  it('opens no browser when the dialog was closed while the service answered the start', async () => {
    const signIn = new DesktopSignIn(host);
    const started = signIn.startProviderSignIn('google');
    signIn.close();
    await started;
    expect(opened).toEqual([]);
    expect(signIn.waiting).toBe(false);
  });

  it('starts in the browser, ignores a stale callback and signs in with the right one', async () => {
    localStorage.setItem('qn_oauth_result', 'old');
    const signIn = await waiting();

    const start = service.starts[0];
    expect(Object.keys(start)).toEqual(['provider', 'state', 'codeChallenge', 'codeChallengeMethod', 'redirectUri']);
    expect(start).toMatchObject({ provider: 'google', codeChallengeMethod: 'S256', redirectUri: REDIRECT_URI });
    expect(start.state).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(requestInit(0)).toMatchObject({ method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' } });
    expect(opened).toEqual([service.launchUrl(service.lastState())]);
    expect(signIn.pendingProvider).toBe('google');
    expect(localStorage.getItem('qn_last_sign_in')).toBe('google');
    expect(localStorage.getItem('qn_oauth_result')).toBeNull();

    // An earlier attempt's callback changes nothing.
    await signIn.finishDesktopSignIn(`${REDIRECT_URI}?code=${'a'.repeat(64)}&state=${randomToken()}`);
    expect(service.exchanges).toHaveLength(0);
    expect(signIn.waiting).toBe(true);

    const callback = service.callback(service.lastState()).replace('qnvarnolt', 'QNVarnolt');
    await signIn.finishDesktopSignIn(callback);
    expect(Object.keys(service.exchanges[0])).toEqual(['code', 'state', 'codeVerifier', 'redirectUri']);
    expect(adopted).toEqual([service.token]);
    expect(host.succeeded).toHaveBeenCalledTimes(1);
    expect(welcomes).toBe(1);
    expect(host.record).toHaveBeenCalledWith('DESKTOP_SIGN_IN', { provider: 'google' });
    expect([signIn.waiting, signIn.completing, signIn.failed, signIn.pendingProvider]).toEqual([false, false, false, null]);

    // The same link again finds no sign-in waiting.
    await signIn.finishDesktopSignIn(callback);
    expect(service.exchanges).toHaveLength(1);
  });

  it('starts one sign-in for two presses and none after the dialog closed', async () => {
    const signIn = new DesktopSignIn(host);
    await Promise.all([signIn.startProviderSignIn('google'), signIn.startProviderSignIn('apple')]);
    expect(service.starts.map((s) => s.provider)).toEqual(['google']);
    const link = service.callback(service.lastState());
    signIn.close();
    await signIn.finishDesktopSignIn(link);
    expect(service.exchanges).toHaveLength(0);
    expect(adopted).toEqual([]);
  });

  it('exchanges one callback once, however often it arrives', async () => {
    const signIn = await waiting();
    const link = service.callback(service.lastState());
    await Promise.all([signIn.finishDesktopSignIn(link), signIn.finishDesktopSignIn(link), signIn.finishDesktopSignIn(link)]);
    expect(service.exchanges).toHaveLength(1);
    expect(welcomes).toBe(1);
  });

  it.each([
    ['an error from the provider', (s: string) => `?error=access_denied&state=${s}`],
    ['an error next to a good code', (s: string) => `?code=${'a'.repeat(64)}&error=x&state=${s}`],
    ['no code', (s: string) => `?state=${s}`],
    ['63 digits', (s: string) => `?code=${'a'.repeat(63)}&state=${s}`],
    ['65 digits', (s: string) => `?code=${'a'.repeat(65)}&state=${s}`],
    ['upper-case digits', (s: string) => `?code=${'A'.repeat(64)}&state=${s}`],
    ['other characters', (s: string) => `?code=${'g'.repeat(64)}&state=${s}`]
  ])('a callback with %s ends the attempt with the failure text', async (_name, query) => {
    const signIn = await waiting();
    await signIn.finishDesktopSignIn(REDIRECT_URI + query(service.lastState()));
    expect(service.exchanges).toHaveLength(0);
    expect([signIn.failed, signIn.pendingProvider, signIn.waiting]).toEqual([true, null, false]);
    expect(adopted).toEqual([]);
  });

  it.each([
    ['a link of another path', (s: string) => `qnvarnolt://auth/other?code=${'a'.repeat(64)}&state=${s}`],
    ['a state in another case', (s: string) => `${REDIRECT_URI}?code=${'a'.repeat(64)}&state=${s.toUpperCase()}x`],
    ['the state after a second "?"', (s: string) => `${REDIRECT_URI}?code=${'a'.repeat(64)}?state=${s}`],
    ['no query', () => REDIRECT_URI]
  ])('%s is ignored and the sign-in keeps waiting', async (_name, link) => {
    const signIn = await waiting();
    await signIn.finishDesktopSignIn(link(service.lastState()));
    expect([signIn.failed, signIn.pendingProvider, signIn.waiting]).toEqual([false, 'google', true]);
  });

  it.each([
    ['a token of 31 characters', { status: 200, body: { success: true, sessionToken: 'x'.repeat(31) } }],
    ['a token of 31 characters in blanks', { status: 200, body: { success: true, sessionToken: ` ${'x'.repeat(31)} ` } }],
    ['success not true', { status: 200, body: { success: 'true', sessionToken: 'x'.repeat(40) } }],
    ['a refusal', { status: 400, body: { success: false, error: 'Invalid code' } }],
    ['the offline answer', { status: 502, body: { success: false, error: 'Could not reach QN VARNOLT' } }],
    ['a body that is not JSON', { status: 200, body: '<html>' }],
    ['an error status with a token', { status: 500, body: { success: true, sessionToken: 'x'.repeat(40) } }]
  ])('an exchange answered with %s fails', async (_name, { status, body }) => {
    const signIn = await waiting();
    service.exchangeAnswer = { status, type: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) };
    await signIn.finishDesktopSignIn(service.callback(service.lastState()));
    expect([signIn.failed, signIn.completing, signIn.pendingProvider]).toEqual([true, false, null]);
    expect(adopted).toEqual([]);
    expect(welcomes).toBe(0);
  });

  it('fails when the account cannot be loaded after the exchange', async () => {
    host.adoptToken = vi.fn(async () => Promise.reject(new Error('Could not load your QN VARNOLT account')));
    const signIn = await waiting();
    await signIn.finishDesktopSignIn(service.callback(service.lastState()));
    expect([signIn.failed, signIn.completing]).toEqual([true, false]);
    expect(host.succeeded).not.toHaveBeenCalled();
    expect(welcomes).toBe(0);
    expect(host.record).not.toHaveBeenCalled();
  });

  it.each([
    ['an error status', { status: 500, body: { launchUrl: 'https://accounts.varnolt.example/x' } }],
    ['the offline answer', { status: 502, body: { success: false, error: 'Could not reach QN VARNOLT' } }],
    ['no launch address', { status: 200, body: { error: 'no provider' } }],
    ['an empty launch address', { status: 200, body: { launchUrl: '' } }],
    ['a plain http launch address', { status: 200, body: { launchUrl: 'http://accounts.varnolt.example/x' } }],
    ['a script address', { status: 200, body: { launchUrl: 'javascript:alert(1)' } }],
    ['a file address', { status: 200, body: { launchUrl: 'file:///etc/passwd' } }],
    ['a body that is not JSON', { status: 200, body: 'launchUrl=https://x' }]
  ])('a start answered with %s fails at once and opens nothing', async (_name, { status, body }) => {
    service.startAnswer = { status, type: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) };
    const signIn = new DesktopSignIn(host);
    await signIn.startProviderSignIn('apple');
    expect(opened).toEqual([]);
    expect([signIn.failed, signIn.pendingProvider, signIn.waiting]).toEqual([true, null, false]);
    // The user starts again with a button.
    await signIn.startProviderSignIn('apple');
    expect([signIn.failed, signIn.waiting]).toEqual([false, true]);
  });

  it('fails when the program cannot open the address', async () => {
    host.openInBrowser = vi.fn(async () => Promise.reject('Only web addresses open in the browser'));
    const signIn = new DesktopSignIn(host);
    await signIn.startProviderSignIn('google');
    expect([signIn.failed, signIn.pendingProvider, signIn.waiting]).toEqual([true, null, false]);
  });

  it.each([
    ['never answers', () => new Promise<Response>(() => {})],
    ['answers but never sends its body', () => Promise.resolve(new Response(new ReadableStream({ start() {} }), { status: 200 }))]
  ])('gives up after 15 s on a service that %s', async (_name, reply) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const fetch = vi.fn((_url: string, init: RequestInit) => {
      const answer = reply();
      return new Promise<Response>((done, fail) => {
        init.signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')));
        answer.then(done);
      });
    });
    vi.stubGlobal('fetch', fetch);
    const signIn = new DesktopSignIn(host);
    const started = signIn.startProviderSignIn('google');
    // The challenge is hashed off the timers' clock: wait for the request itself.
    while (fetch.mock.calls.length === 0) await new Promise((r) => setImmediate(r));
    await vi.advanceTimersByTimeAsync(14_900);
    expect(signIn.pendingProvider).toBe('google');
    await vi.advanceTimersByTimeAsync(200);
    await started;
    expect([signIn.failed, signIn.pendingProvider]).toEqual([true, null]);
    expect(opened).toEqual([]);
  });

  it('outside the desktop program starts nothing', async () => {
    host.isDesktop = () => false;
    const signIn = new DesktopSignIn(host);
    await signIn.startProviderSignIn('google');
    await settle();
    expect(service.starts).toEqual([]);
    expect([signIn.failed, signIn.pendingProvider]).toEqual([true, null]);
  });
});
