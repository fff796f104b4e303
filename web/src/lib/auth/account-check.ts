// Asks the service whose account a sign-in token opens, and keeps the answer
// in the stored account record. Every sign-in of the client ends in adoptToken.
import { readItem, removeItem, writeItem } from '$lib/storage';
import {
  announceAuthChange,
  forgetAccount,
  RECORD_KEY,
  rememberAccount,
  rememberedAccount,
  SESSION_TOKEN_KEY,
  signInToken,
  signOutLocally,
  TOKEN_KEY
} from './token';

export const CONFIRMED_FOR_MS = 300_000;
export const MIN_TOKEN_LENGTH = 32;

/** An account identifier as the service gives it: a number or a text. */
export type AccountId = string | number;

export interface Account {
  uid: AccountId;
  id: AccountId;
  username: string;
  avatarUrl: string | null;
  pathPreference: number | null;
  createdAt: number | null;
  isPro: boolean;
  movingProfile: boolean;
  agreed_upload_rules: boolean;
}

export function isAccountId(value: unknown): value is AccountId {
  return (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value));
}

const numberOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** The account in the service's `user` object, or null when it names none. */
export function accountFrom(user: unknown): Account | null {
  if (!user || typeof user !== 'object') return null;
  const u = user as Record<string, unknown>;
  if (!isAccountId(u.id) || typeof u.username !== 'string' || u.username === '') return null;
  const banner = u.profileBannerIsAnimated ?? u.bannerIsAnimated;
  return {
    uid: u.id,
    id: u.id,
    username: u.username,
    avatarUrl: typeof u.avatarUrl === 'string' ? u.avatarUrl : null,
    pathPreference: numberOrNull(u.pathPreference),
    createdAt: numberOrNull(u.createdAt),
    isPro: u.isPro === true,
    movingProfile: u.avatarIsAnimated === true || banner === true,
    agreed_upload_rules: u.agreed_upload_rules === true
  };
}

function storedRecord(): Record<string, unknown> {
  const text = readItem('localStorage', RECORD_KEY);
  if (!text) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The stored record with the account laid over it; tokens never live in it. */
export function mergedRecord(stored: Record<string, unknown>, account: Account): Record<string, unknown> {
  const record: Record<string, unknown> = { ...stored, ...account };
  delete record.token;
  delete record.auth_token;
  return record;
}

let inFlight: AbortController | null = null;

/** Drops the answer of an account check still under way. */
export function cancelAccountCheck(): void {
  inFlight?.abort();
  inFlight = null;
}

/**
 * The account check: the account for `token`, or null when the service says
 * it opens none (the client is then signed out). Fails with a text when the
 * service answers otherwise, and with the network's error.
 */
export async function loadAccount(token: string, now = Date.now()): Promise<Account | null> {
  const known = rememberedAccount(token, now);
  if (known) return known as Account;
  cancelAccountCheck();
  const controller = new AbortController();
  inFlight = controller;
  try {
    const response = await fetch('/api/auth/me', {
      headers: { Authorization: `Bearer ${token}` },
      cache: 'no-store',
      credentials: 'same-origin',
      signal: controller.signal
    });
    const text = await response.text();
    // The user signed in or out meanwhile: this answer is about nobody.
    if (controller.signal.aborted || signInToken() !== token) return null;
    if (response.status === 401) {
      signOutLocally();
      return null;
    }
    if (!response.ok) throw new Error(text.trim() || 'Could not restore your account');
    let body: unknown = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    const success = !!body && typeof body === 'object' && (body as { success?: unknown }).success === true;
    const account = success ? accountFrom((body as { user?: unknown }).user) : null;
    if (!account) {
      signOutLocally();
      return null;
    }
    writeItem('localStorage', RECORD_KEY, JSON.stringify(mergedRecord(storedRecord(), account)));
    rememberAccount(token, account, CONFIRMED_FOR_MS, now);
    return account;
  } catch (error) {
    if (controller.signal.aborted) return null;
    throw error;
  } finally {
    if (inFlight === controller) inFlight = null;
  }
}

/** Signs in with a token the service handed out; returns its account or fails with a text. */
export async function adoptToken(raw: string): Promise<Account> {
  const token = String(raw ?? '').trim();
  if (token.length < MIN_TOKEN_LENGTH) throw new Error('Invalid OAuth session');
  cancelAccountCheck();
  forgetAccount();
  writeItem('localStorage', TOKEN_KEY, token);
  removeItem('localStorage', RECORD_KEY);
  removeItem('sessionStorage', SESSION_TOKEN_KEY);
  try {
    const account = await loadAccount(token);
    if (!account) throw new Error('Could not load your QN VARNOLT account');
    announceAuthChange();
    return account;
  } catch (error) {
    if (readItem('localStorage', TOKEN_KEY) === token) signOutLocally();
    throw error instanceof Error ? error : new Error(String(error));
  }
}
