// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '$lib/config';
import {
  AccountSignIn,
  humanCheckOrigin,
  humanCheckToken,
  type AccountSignInHost
} from '$lib/auth/account-sign-in.svelte';
import { FakeAuthService } from '../fake-auth-service';

let service: FakeAuthService;
let host: AccountSignInHost & {
  adoptToken: ReturnType<typeof vi.fn>;
  succeeded: ReturnType<typeof vi.fn>;
  record: ReturnType<typeof vi.fn>;
};
let desktop: boolean;
let offline: boolean;
let welcomes = 0;
const countWelcome = () => welcomes++;

/** A pass of the human-check frame, as the frame hands it to the page. */
const pass = () => /token: "([^"]+)"/.exec(service.humanCheckFrame())![1];

beforeEach(() => {
  localStorage.clear();
  service = new FakeAuthService();
  desktop = true;
  offline = false;
  welcomes = 0;
  window.addEventListener('qn:desktop-welcome', countWelcome);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      if (offline) {
        return new Response('{"success":false,"error":"Could not reach QN VARNOLT"}', {
          status: 502,
          headers: { 'X-QN-Desktop': 'offline' }
        });
      }
      const answer = service.answer(init.method ?? 'GET', url, String(init.body ?? ''));
      if (!answer) return new Response('{"error":"Not found"}', { status: 404 });
      return new Response(answer.body, { status: answer.status, headers: { 'Content-Type': answer.type } });
    })
  );
  host = {
    isDesktop: () => desktop,
    adoptToken: vi.fn(async () => ({ uid: 4711, id: 4711, username: 'ploy' }) as never),
    succeeded: vi.fn(),
    record: vi.fn()
  };
});

afterEach(() => {
  window.removeEventListener('qn:desktop-welcome', countWelcome);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const fetchCalls = () => (fetch as unknown as ReturnType<typeof vi.fn>).mock.calls as [string, RequestInit][];

function expectSignedIn(method: 'email' | 'password', inDesktop: boolean) {
  expect(host.adoptToken).toHaveBeenCalledWith(service.token);
  expect(host.succeeded).toHaveBeenCalledTimes(1);
  expect(localStorage.getItem('qn_last_sign_in')).toBe(method);
  expect(welcomes).toBe(inDesktop ? 1 : 0);
  expect(host.record.mock.calls).toEqual(inDesktop ? [['DESKTOP_SIGN_IN', { provider: method }]] : []);
}

function expectNotSignedIn(signIn: AccountSignIn) {
  expect(host.succeeded).not.toHaveBeenCalled();
  expect(welcomes).toBe(0);
  expect(host.record).not.toHaveBeenCalled();
  expect(localStorage.getItem('qn_last_sign_in')).toBe('google');
  expect(signIn.busy).toBe(false);
}

describe('human-check frame', () => {
  it('comes from the service inside the desktop program and from the page itself elsewhere', () => {
    expect(humanCheckOrigin(true, 'qn://localhost')).toBe(SERVICE_ORIGIN);
    expect(humanCheckOrigin(false, 'https://www.qn.varnolt.example')).toBe('https://www.qn.varnolt.example');
  });

  it.each([
    [{ type: 'qn:turnstile', token: ' t0k ' }, 't0k'],
    [{ type: 'qn:turnstile', token: null }, ''],
    [{ type: 'qn:turnstile' }, ''],
    [{ type: 'other', token: 't0k' }, null],
    ['qn:turnstile', null],
    [null, null]
  ])('reads the pass in %j as %j', (message, token) => {
    expect(humanCheckToken(message)).toBe(token);
  });
});

describe('email code', () => {
  it.each([true, false])('mails a code after the check and signs in with it (inside the desktop program: %s)', async (inDesktop) => {
    desktop = inDesktop;
    localStorage.setItem('qn_last_sign_in', 'google');
    const signIn = new AccountSignIn(host);
    expect(await signIn.sendCode(' ploy@example.com ', pass())).toBe(true);
    expect(signIn.codeSentTo).toBe('ploy@example.com');
    expect(service.mailed.map((m) => m.email)).toEqual(['ploy@example.com']);
    // Nothing is adopted before the code comes back.
    expect(host.adoptToken).not.toHaveBeenCalled();
    expect(localStorage.getItem('qn_last_sign_in')).toBe('google');

    expect(await signIn.verifyCode(` ${service.lastCode().slice(0, 3)} ${service.lastCode().slice(3)} `)).toBe(true);
    expectSignedIn('email', inDesktop);
    expect(service.accountRequests.map((r) => [r.path, Object.keys(r.body)])).toEqual([
      ['/api/auth/email/start', ['email', 'turnstileToken']],
      ['/api/auth/email/verify', ['email', 'code']]
    ]);
    for (const [url, init] of fetchCalls()) {
      expect(url.startsWith('/api/auth/')).toBe(true);
      expect(init).toMatchObject({ method: 'POST', cache: 'no-store', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' } });
      expect(init.signal).toBeInstanceOf(AbortSignal);
    }
  });

  it('mails nothing without a pass, for a spent pass, or to something that is no address', async () => {
    const signIn = new AccountSignIn(host);
    expect(await signIn.sendCode('ploy@example.com', '')).toBe(false);
    expect(await signIn.sendCode('ploy@', pass())).toBe(false);
    expect(fetchCalls()).toHaveLength(0);

    const once = pass();
    expect(await signIn.sendCode('ploy@example.com', once)).toBe(true);
    signIn.changeEmail();
    expect(signIn.codeSentTo).toBeNull();
    expect(await signIn.sendCode('ploy@example.com', once)).toBe(false);
    expect(signIn.failure).toBe('send');
    expect(signIn.codeSentTo).toBeNull();
    expect(service.mailed).toHaveLength(1);
  });

  it('stays signed out on a wrong code, and the right code still works after', async () => {
    localStorage.setItem('qn_last_sign_in', 'google');
    const signIn = new AccountSignIn(host);
    await signIn.sendCode('ploy@example.com', pass());
    const code = service.lastCode();
    expect(await signIn.verifyCode(code === '123456' ? '654321' : '123456')).toBe(false);
    expect(signIn.failure).toBe('signIn');
    expectNotSignedIn(signIn);
    expect(await signIn.verifyCode(code)).toBe(true);
    expect(signIn.failure).toBeNull();
  });
});

describe('password', () => {
  it('signs in with the account address and password', async () => {
    const signIn = new AccountSignIn(host);
    expect(await signIn.signInWithPassword(service.password.email, service.password.password)).toBe(true);
    expectSignedIn('password', true);
    expect(service.accountRequests.map((r) => r.body)).toEqual([{ email: service.password.email, password: service.password.password }]);
  });

  it.each([
    ['a wrong password', () => void (service.password.password = 'something else')],
    ['an offline proxy', () => void (offline = true)],
    ['a token too short to be one', () => void (service.accountAnswer = { status: 200, type: 'application/json', body: JSON.stringify({ success: true, sessionToken: 'x'.repeat(31) }) })],
    ['a token without success', () => void (service.accountAnswer = { status: 200, type: 'application/json', body: JSON.stringify({ sessionToken: 'x'.repeat(40) }) })],
    ['a body that is not JSON', () => void (service.accountAnswer = { status: 200, type: 'text/html', body: '<html>' })],
    ['an account that cannot be loaded', () => void host.adoptToken.mockRejectedValueOnce(new Error('Could not load your QN VARNOLT account'))]
  ])('fails on %s', async (_, arrange) => {
    localStorage.setItem('qn_last_sign_in', 'google');
    const { email, password } = service.password;
    arrange();
    const signIn = new AccountSignIn(host);
    expect(await signIn.signInWithPassword(email, password)).toBe(false);
    expect(signIn.failure).toBe('signIn');
    expectNotSignedIn(signIn);
  });

  it('gives up on a service that does not answer within 15 s', async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      'fetch',
      vi.fn((_: string, init: RequestInit) => new Promise((_, fail) => init.signal!.addEventListener('abort', () => fail(new Error('aborted')))))
    );
    const signIn = new AccountSignIn(host);
    const result = signIn.signInWithPassword(service.password.email, service.password.password);
    expect(signIn.busy).toBe(true);
    // A second press while the first is on its way sends nothing.
    expect(await signIn.signInWithPassword(service.password.email, service.password.password)).toBe(false);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(signIn.busy).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe(false);
    expect(signIn.failure).toBe('signIn');
    expect(fetchCalls()).toHaveLength(1);
  });
});
