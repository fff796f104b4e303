import { readItem, removeItem } from '$lib/storage';

export const TOKEN_KEY = 'qn_token';
export const RECORD_KEY = 'qn_session';
export const SESSION_TOKEN_KEY = 'auth_token';

/** The sign-in token: localStorage first, then the session's copy. */
export function signInToken(): string | null {
  return readItem('localStorage', TOKEN_KEY) || readItem('sessionStorage', SESSION_TOKEN_KEY) || null;
}

// The account the service last confirmed, and for which token; a page load forgets it.
let remembered: { token: string; account: unknown; until: number } | null = null;

export function rememberAccount(token: string, account: unknown, forMs: number, now = Date.now()): void {
  remembered = { token, account, until: now + forMs };
}

/** The account confirmed for this token, while the confirmation is fresh. */
export function rememberedAccount(token: string, now = Date.now()): unknown {
  return remembered && remembered.token === token && now < remembered.until ? remembered.account : null;
}

export function forgetAccount(): void {
  remembered = null;
}

/** Tells the page that the account may have changed. */
export function announceAuthChange(): void {
  if (typeof window === 'undefined') return;
  try {
    window.dispatchEvent(new Event('qn:auth-change'));
  } catch {
    // no listeners to tell
  }
}

/** Drops the stored token and account record; the page hears of it only when one was there. */
export function signOutLocally(): void {
  const had =
    readItem('localStorage', TOKEN_KEY) !== null ||
    readItem('sessionStorage', SESSION_TOKEN_KEY) !== null ||
    readItem('localStorage', RECORD_KEY) !== null;
  removeItem('localStorage', TOKEN_KEY);
  removeItem('sessionStorage', SESSION_TOKEN_KEY);
  removeItem('localStorage', RECORD_KEY);
  forgetAccount();
  if (typeof document !== 'undefined') document.documentElement.removeAttribute('data-account');
  if (had) announceAuthChange();
}
