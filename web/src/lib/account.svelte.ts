// The signed-in account as far as this page knows it: a stored token and the
// cached account record, confirmed against the service now and then.
import { isAccountId, loadAccount } from '$lib/auth/account-check';
import { RECORD_KEY, signInToken, signOutLocally } from '$lib/auth/token';
import { readItem } from '$lib/storage';

export interface AccountRecord {
  uid?: string | number;
  id?: string | number;
  userId?: string | number;
  username?: string;
  avatarUrl?: string | null;
  photoURL?: string;
  [key: string]: unknown;
}

export interface SignedInUser {
  id: string;
  name: string;
  avatar: string | null;
}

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
  const raw = [record.uid, record.id, record.userId].find(isAccountId);
  const id = raw === undefined ? '' : String(raw);
  const name = typeof record.username === 'string' ? record.username.trim() : '';
  if (!id || id === 'guest' || !name) return null;
  const avatar = [record.avatarUrl, record.photoURL].find((v) => typeof v === 'string') ?? null;
  return { id, name, avatar };
}

class AccountStore {
  token = $state<string | null>(null);
  record = $state<AccountRecord | null>(null);
  user = $derived(userFrom(this.token, this.record));

  /** Re-reads storage; called at start and after each burst of sign-in changes. */
  load(): void {
    this.token = signInToken();
    this.record = readRecord();
  }

  /** Asks the service who the token belongs to; a confirmed account is reused for five minutes. */
  async confirm(): Promise<void> {
    const token = signInToken();
    if (token) {
      try {
        await loadAccount(token);
      } catch {
        // the service is away or unwell: keep what is stored
      }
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
