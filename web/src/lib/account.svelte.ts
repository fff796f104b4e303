// The signed-in account as far as this page knows it: a stored token and the
// cached account record, confirmed against the service now and then.
import { signInToken, signOutLocally } from '$lib/auth/token';
import { readItem, writeItem } from '$lib/storage';

export interface AccountRecord {
  uid?: string;
  id?: string;
  userId?: string;
  username?: string;
  avatarUrl?: string;
  photoURL?: string;
  [key: string]: unknown;
}

export interface SignedInUser {
  id: string;
  name: string;
  avatar: string | null;
}

const RECORD_KEY = 'qn_session';
const CONFIRMED_FOR_MS = 300_000;

function readRecord(): AccountRecord | null {
  const text = readItem('localStorage', RECORD_KEY);
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as AccountRecord) : null;
  } catch {
    return null;
  }
}

/** The user named by a token and record, or null for nobody or a guest. */
export function userFrom(token: string | null, record: AccountRecord | null): SignedInUser | null {
  if (!token || !record) return null;
  const id = [record.uid, record.id, record.userId].find((v) => typeof v === 'string' && v !== '');
  const name = typeof record.username === 'string' ? record.username.trim() : '';
  if (!id || id === 'guest' || !name) return null;
  const avatar = [record.avatarUrl, record.photoURL].find((v) => typeof v === 'string') ?? null;
  return { id, name, avatar };
}

class AccountStore {
  token = $state<string | null>(null);
  record = $state<AccountRecord | null>(null);
  user = $derived(userFrom(this.token, this.record));
  private confirmedAt = 0;

  /** Re-reads storage; called at start and on `qn:auth-change`. */
  load(): void {
    this.token = signInToken();
    this.record = readRecord();
    if (!this.token) this.confirmedAt = 0;
  }

  /** Asks the service who the token belongs to; a confirmed account is reused for five minutes. */
  async confirm(now = Date.now()): Promise<void> {
    const token = signInToken();
    if (!token) return this.load();
    if (this.confirmedAt && now - this.confirmedAt < CONFIRMED_FOR_MS) return;
    let response: Response;
    try {
      response = await fetch('/api/auth/me', {
        headers: { Authorization: `Bearer ${token}` },
        cache: 'no-store',
        credentials: 'same-origin'
      });
    } catch {
      return;
    }
    if (response.status === 401) {
      signOutLocally();
      return;
    }
    if (!response.ok) return;
    try {
      const body: unknown = await response.json();
      const user = body && typeof body === 'object' ? ((body as { user?: unknown }).user ?? body) : null;
      if (user && typeof user === 'object') {
        writeItem('localStorage', RECORD_KEY, JSON.stringify(user));
        this.confirmedAt = now;
      }
    } catch {
      return;
    }
    this.load();
  }

  signOut(): void {
    signOutLocally();
    this.load();
  }
}

export const account = new AccountStore();

/** The signed-in user as storage holds it right now, without the store. */
export function storedUser(): SignedInUser | null {
  return userFrom(signInToken(), readRecord());
}
