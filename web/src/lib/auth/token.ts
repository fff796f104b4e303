import { readItem, removeItem } from '$lib/storage';

/** The sign-in token: localStorage first, then the session's copy. */
export function signInToken(): string | null {
  return readItem('localStorage', 'qn_token') || readItem('sessionStorage', 'auth_token') || null;
}

/** Drops the stored token and account record and tells the page. */
export function signOutLocally(): void {
  removeItem('localStorage', 'qn_token');
  removeItem('sessionStorage', 'auth_token');
  removeItem('localStorage', 'qn_session');
  if (typeof window !== 'undefined') {
    try {
      document.documentElement.removeAttribute('data-account');
      window.dispatchEvent(new Event('qn:auth-change'));
    } catch {
      // no listeners to tell
    }
  }
}
