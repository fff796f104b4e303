// Signing in with the account's own email: a code the service mails to it,
// or its password. Both end in a sign-in token the account store adopts; the
// code is only mailed once the human check of the service's frame has passed.
import { SERVICE_ORIGIN } from '$lib/config';
import { writeItem } from '$lib/storage';
import type { Account } from './account-check';
import { member, postJson, readJson } from './pkce';

export type AccountMethod = 'email' | 'password';

export const EMAIL_START_PATH = '/api/auth/email/start';
export const EMAIL_VERIFY_PATH = '/api/auth/email/verify';
export const PASSWORD_PATH = '/api/auth/password';
export const HUMAN_CHECK_PATH = '/api/auth/turnstile-frame';
/** The `type` of the message the human-check frame posts to the page. */
export const HUMAN_CHECK_MESSAGE = 'qn:turnstile';
const MIN_TOKEN_LENGTH = 32;

export interface AccountSignInHost {
  isDesktop(): boolean;
  adoptToken(token: string): Promise<Account>;
  /** The dialog's host takes the account (and closes the dialog). */
  succeeded(account: Account): void;
  record(type: string, meta: Record<string, unknown>): void;
}

/**
 * Where the human-check frame comes from: inside the desktop program the
 * page's origin is the program's own, so the frame is the service's page;
 * elsewhere the page's origin is the service's site.
 */
export function humanCheckOrigin(desktop: boolean, pageOrigin = location.origin): string {
  return desktop ? SERVICE_ORIGIN : pageOrigin;
}

/**
 * The check's token in a message from the frame: a text when it passed, ''
 * when an earlier pass has expired, null for any other message.
 */
export function humanCheckToken(data: unknown): string | null {
  if (!data || typeof data !== 'object') return null;
  const message = data as Record<string, unknown>;
  if (message.type !== HUMAN_CHECK_MESSAGE) return null;
  return typeof message.token === 'string' ? message.token.trim() : '';
}

/** A plausible address: something, "@", something with a dot in it, no blanks. */
export function plausibleEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());
}

/** The sign-in token of an accepting reply, or null. */
async function acceptedToken(response: Response): Promise<string | null> {
  const data = await readJson(response);
  const raw = member(data, 'sessionToken');
  const token = typeof raw === 'string' ? raw.trim() : '';
  return response.ok && member(data, 'success') === true && token.length >= MIN_TOKEN_LENGTH ? token : null;
}

export type Failure = 'send' | 'signIn' | null;

export class AccountSignIn {
  /** The address the code was mailed to; null until one was. */
  codeSentTo = $state<string | null>(null);
  /** A request to the service is on its way. */
  busy = $state(false);
  failure = $state<Failure>(null);

  constructor(private readonly host: AccountSignInHost) {}

  /** Asks the service to mail a code to `email`, with the human check's token. */
  async sendCode(email: string, humanCheck: string): Promise<boolean> {
    const address = email.trim();
    if (this.busy || !plausibleEmail(address) || humanCheck === '') return false;
    this.busy = true;
    this.failure = null;
    try {
      const response = await postJson(EMAIL_START_PATH, { email: address, turnstileToken: humanCheck });
      const data = await readJson(response);
      if (!response.ok || member(data, 'success') !== true) throw new Error('code not sent');
      this.codeSentTo = address;
      return true;
    } catch {
      this.failure = 'send';
      return false;
    } finally {
      this.busy = false;
    }
  }

  /** Back to the address: another one, or the same once more. */
  changeEmail(): void {
    if (this.busy) return;
    this.codeSentTo = null;
    this.failure = null;
  }

  /** Signs in with the code mailed to the address it was sent to. */
  async verifyCode(code: string): Promise<boolean> {
    const email = this.codeSentTo;
    const entered = code.replace(/\s+/g, '');
    if (this.busy || email === null || entered === '') return false;
    return this.complete('email', () => postJson(EMAIL_VERIFY_PATH, { email, code: entered }));
  }

  async signInWithPassword(email: string, password: string): Promise<boolean> {
    const address = email.trim();
    if (this.busy || !plausibleEmail(address) || password === '') return false;
    return this.complete('password', () => postJson(PASSWORD_PATH, { email: address, password }));
  }

  private async complete(method: AccountMethod, request: () => Promise<Response>): Promise<boolean> {
    this.busy = true;
    this.failure = null;
    let account: Account;
    try {
      const token = await acceptedToken(await request());
      if (token === null) throw new Error('sign-in refused');
      account = await this.host.adoptToken(token);
    } catch {
      this.failure = 'signIn';
      this.busy = false;
      return false;
    }
    this.busy = false;
    writeItem('localStorage', 'qn_last_sign_in', method);
    this.host.succeeded(account);
    if (this.host.isDesktop()) {
      window.dispatchEvent(new Event('qn:desktop-welcome'));
      this.host.record('DESKTOP_SIGN_IN', { provider: method });
    }
    return true;
  }
}
