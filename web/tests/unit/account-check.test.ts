// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { adoptToken, cancelAccountCheck, loadAccount } from '$lib/auth/account-check';
import { watchAuthChanges } from '$lib/auth/changes';
import { forgetAccount, signOutLocally } from '$lib/auth/token';

const TOKEN = 'T'.repeat(40);
const USER = { id: 7, username: 'ann', avatarUrl: 'https://m.example/a.png', pathPreference: 2, createdAt: 1700000000000, isPro: true };

let changes = 0;
const countChange = () => changes++;

function serviceAnswers(status: number, body: string | object) {
  const fetch = vi.fn(async (_url: string, _init?: RequestInit) =>
    new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })
  );
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  forgetAccount();
  changes = 0;
  window.addEventListener('qn:auth-change', countChange);
});

afterEach(() => {
  cancelAccountCheck();
  window.removeEventListener('qn:auth-change', countChange);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('adoptToken', () => {
  it('stores the token, asks the service and keeps the merged account record', async () => {
    sessionStorage.setItem('auth_token', 'old');
    localStorage.setItem('qn_session', JSON.stringify({ uid: 'someone-else' }));
    const fetch = serviceAnswers(200, { success: true, user: { ...USER, profileBannerIsAnimated: true } });
    const account = await adoptToken(`  ${TOKEN}\n`);

    expect(account).toEqual({
      uid: 7,
      id: 7,
      username: 'ann',
      avatarUrl: 'https://m.example/a.png',
      pathPreference: 2,
      createdAt: 1700000000000,
      isPro: true,
      movingProfile: true,
      agreed_upload_rules: false
    });
    expect(localStorage.getItem('qn_token')).toBe(TOKEN);
    expect(JSON.parse(localStorage.getItem('qn_session')!)).toEqual(account);
    expect(sessionStorage.getItem('auth_token')).toBeNull();
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/api/auth/me');
    expect(init).toMatchObject({ cache: 'no-store', credentials: 'same-origin', headers: { Authorization: `Bearer ${TOKEN}` } });
    expect(changes).toBe(1);
  });

  it.each([
    ['the service does not know the token', 401, { error: 'nope' }, 'Could not load your QN VARNOLT account'],
    ['a server error with a text', 500, 'database down', 'database down'],
    ['a server error without a text', 503, '', 'Could not restore your account'],
    ['the offline answer', 502, { success: false, error: 'Could not reach QN VARNOLT' }, '{"success":false,"error":"Could not reach QN VARNOLT"}'],
    ['an answer that is not JSON', 200, '<html>', 'Could not load your QN VARNOLT account'],
    ['success not true', 200, { success: 'yes', user: USER }, 'Could not load your QN VARNOLT account'],
    ['a user without a name', 200, { success: true, user: { id: 7, username: '' } }, 'Could not load your QN VARNOLT account'],
    ['a user without an id', 200, { success: true, user: { username: 'ann' } }, 'Could not load your QN VARNOLT account']
  ])('%s: fails and leaves nobody signed in', async (_name, status, body, message) => {
    serviceAnswers(status, body);
    await expect(adoptToken(TOKEN)).rejects.toThrow(message);
    expect(localStorage.getItem('qn_token')).toBeNull();
    expect(localStorage.getItem('qn_session')).toBeNull();
    expect(changes).toBe(1);
  });

  it('refuses a token shorter than 32 characters without asking', async () => {
    const fetch = serviceAnswers(200, { success: true, user: USER });
    await expect(adoptToken(` ${'x'.repeat(31)} `)).rejects.toThrow('Invalid OAuth session');
    expect(fetch).not.toHaveBeenCalled();
    expect(localStorage.getItem('qn_token')).toBeNull();
    expect(changes).toBe(0);
  });

  it('passes a network failure on and signs the token out again', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(adoptToken(TOKEN)).rejects.toThrow('Failed to fetch');
    expect(localStorage.getItem('qn_token')).toBeNull();
  });

  it('drops an answer that comes after the stored token changed, and keeps the newer token', async () => {
    let answer!: (r: Response) => void;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((done) => (answer = done))));
    const adopting = adoptToken(TOKEN);
    localStorage.setItem('qn_token', 'N'.repeat(40));
    answer(new Response(JSON.stringify({ success: true, user: USER })));
    await expect(adopting).rejects.toThrow('Could not load your QN VARNOLT account');
    expect(localStorage.getItem('qn_token')).toBe('N'.repeat(40));
    expect(localStorage.getItem('qn_session')).toBeNull();
  });
});

describe('loadAccount', () => {
  it('lays the account over the stored record without its tokens, and reuses it for 300 s', async () => {
    localStorage.setItem('qn_token', TOKEN);
    localStorage.setItem('qn_session', JSON.stringify({ theme: 'dark', token: 'leak', auth_token: 'leak', username: 'old' }));
    const fetch = serviceAnswers(200, { success: true, user: { id: 'u-9', username: 'bo', bannerIsAnimated: true, agreed_upload_rules: true } });
    await loadAccount(TOKEN, 1_000);
    expect(JSON.parse(localStorage.getItem('qn_session')!)).toEqual({
      theme: 'dark',
      username: 'bo',
      uid: 'u-9',
      id: 'u-9',
      avatarUrl: null,
      pathPreference: null,
      createdAt: null,
      isPro: false,
      movingProfile: true,
      agreed_upload_rules: true
    });
    await loadAccount(TOKEN, 300_999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await loadAccount(TOKEN, 301_000);
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe('signOutLocally', () => {
  it.each([
    ['a stored token', () => localStorage.setItem('qn_token', TOKEN), 1],
    ["the session's token", () => sessionStorage.setItem('auth_token', TOKEN), 1],
    ['only an account record', () => localStorage.setItem('qn_session', '{}'), 1],
    ['nobody signed in', () => {}, 0]
  ])('with %s tells the page %i time(s)', (_name, arrange, told) => {
    arrange();
    signOutLocally();
    expect(changes).toBe(told);
    expect([localStorage.getItem('qn_token'), sessionStorage.getItem('auth_token'), localStorage.getItem('qn_session')]).toEqual([null, null, null]);
  });
});

describe('watchAuthChanges', () => {
  it('reloads once per burst of sign-in signals and ignores other storage keys', async () => {
    vi.useFakeTimers();
    const reload = vi.fn();
    const stop = watchAuthChanges(reload);
    window.dispatchEvent(new Event('qn:auth-change'));
    window.dispatchEvent(new Event('qn:auth-change'));
    window.dispatchEvent(new StorageEvent('storage', { key: 'qn_token' }));
    await vi.runAllTimersAsync();
    expect(reload).toHaveBeenCalledTimes(1);

    window.dispatchEvent(new StorageEvent('storage', { key: 'qn-language' }));
    await vi.runAllTimersAsync();
    expect(reload).toHaveBeenCalledTimes(1);
    window.dispatchEvent(new StorageEvent('storage', { key: null }));
    await vi.runAllTimersAsync();
    expect(reload).toHaveBeenCalledTimes(2);

    stop();
    window.dispatchEvent(new Event('qn:auth-change'));
    await vi.runAllTimersAsync();
    expect(reload).toHaveBeenCalledTimes(2);
  });
});
