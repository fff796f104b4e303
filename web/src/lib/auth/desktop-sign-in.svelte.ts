// A Google or Apple sign-in from inside the desktop program: the system
// browser does the provider's login, the service sends it back to the
// program's callback link, and this page exchanges the code it carries for a
// sign-in token. The state and verifier live in memory only.
import { writeItem, removeItem } from '$lib/storage';
import type { Account } from './account-check';
import { member, pkceChallenge, postJson, randomToken, readJson } from './pkce';

export type Provider = 'google' | 'apple';
export const REDIRECT_URI = 'qnvarnolt://auth/callback';
const CODE = /^[0-9a-f]{64}$/;
const MIN_TOKEN_LENGTH = 32;

export interface SignInHost {
  isDesktop(): boolean;
  openInBrowser(url: string): Promise<unknown>;
  adoptToken(token: string): Promise<Account>;
  /** The dialog's host takes the account (and closes the dialog). */
  succeeded(account: Account): void;
  record(type: string, meta: Record<string, unknown>): void;
}

interface Pending {
  state: string;
  codeVerifier: string;
  provider: Provider;
}

/** The address the service gave for the provider's login, when it is one the browser may open. */
function launchAddress(value: unknown): string | null {
  if (typeof value !== 'string' || value === '') return null;
  try {
    return new URL(value).protocol === 'https:' ? value : null;
  } catch {
    return null;
  }
}

/** The parameters of a callback link: its text after the first "?", up to a second one. */
function callbackParams(link: string): URLSearchParams {
  const at = link.indexOf('?');
  return new URLSearchParams(at < 0 ? '' : link.slice(at + 1).split('?')[0]);
}

export class DesktopSignIn {
  /** The provider whose sign-in is under way; while set no other starts. */
  pendingProvider = $state<Provider | null>(null);
  completing = $state(false);
  /** The failure line is showing. */
  failed = $state(false);
  private pending = $state.raw<Pending | null>(null);
  /** Moves on at every close, so that a start still under way knows it was given up. */
  private closes = 0;

  constructor(private readonly host: SignInHost) {}

  /** A browser sign-in is out and its callback awaited. */
  get waiting(): boolean {
    return this.pending !== null;
  }

  async startProviderSignIn(provider: Provider): Promise<void> {
    if (this.pendingProvider !== null) return;
    writeItem('localStorage', 'qn_last_sign_in', provider);
    this.failed = false;
    this.completing = false;
    removeItem('localStorage', 'qn_oauth_result');
    this.pendingProvider = provider;
    if (!this.host.isDesktop()) {
      // The web site's own browser flows are not part of this client.
      this.fail();
      return;
    }
    await this.startDesktopSignIn(provider);
  }

  async startDesktopSignIn(provider: Provider): Promise<void> {
    const state = randomToken(32);
    const codeVerifier = randomToken(48);
    const closes = this.closes;
    try {
      const response = await postJson('/api/auth/desktop/start', {
        provider,
        state,
        codeChallenge: await pkceChallenge(codeVerifier),
        codeChallengeMethod: 'S256',
        redirectUri: REDIRECT_URI
      });
      const data = await readJson(response);
      const launchUrl = launchAddress(member(data, 'launchUrl'));
      if (!response.ok || launchUrl === null) throw new Error('no launch address');
      // Closed while the service answered: no browser opens for a dialog that is gone.
      if (closes !== this.closes) return;
      this.pending = { state, codeVerifier, provider };
      await this.host.openInBrowser(launchUrl);
    } catch {
      this.pending = null;
      this.fail();
    }
  }

  async finishDesktopSignIn(link: string): Promise<void> {
    if (!this.pending || this.completing || typeof link !== 'string') return;
    if (!link.toLowerCase().startsWith(REDIRECT_URI)) return;
    const params = callbackParams(link);
    if (params.get('state') !== this.pending.state) return;
    const taken = this.pending;
    this.pending = null;
    const code = params.get('code') ?? '';
    if (params.get('error') || !CODE.test(code)) {
      this.fail();
      return;
    }
    this.completing = true;
    this.failed = false;
    try {
      const response = await postJson('/api/auth/desktop/exchange', {
        code,
        state: taken.state,
        codeVerifier: taken.codeVerifier,
        redirectUri: REDIRECT_URI
      });
      const data = await readJson(response);
      const raw = member(data, 'sessionToken');
      const token = typeof raw === 'string' ? raw.trim() : '';
      if (!response.ok || member(data, 'success') !== true || token.length < MIN_TOKEN_LENGTH) {
        throw new Error('exchange refused');
      }
      this.host.succeeded(await this.host.adoptToken(token));
    } catch {
      this.completing = false;
      this.fail();
      return;
    }
    if (this.completing) {
      window.dispatchEvent(new Event('qn:desktop-welcome'));
      this.host.record('DESKTOP_SIGN_IN', { provider: taken.provider });
    }
    this.completing = false;
    this.pendingProvider = null;
  }

  /** The dialog closes: a sign-in still awaiting its callback is forgotten. */
  close(): void {
    this.closes++;
    this.pending = null;
  }

  private fail(): void {
    this.pendingProvider = null;
    this.failed = true;
  }
}
