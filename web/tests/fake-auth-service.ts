// The service's side of the desktop sign-in, as the tests play it: it hands
// out a launch address for each start, issues a code for the callback, and
// trades the code for a token only with the verifier of that start's challenge.
import { createHash, randomBytes } from 'node:crypto';

export interface Answer {
  status: number;
  type: string;
  body: string;
}

export const SIGNED_IN_USER = { id: 4711, username: 'ploy', avatarUrl: null, isPro: false, avatarIsAnimated: false };

const json = (status: number, value: unknown): Answer => ({ status, type: 'application/json', body: JSON.stringify(value) });

export class FakeAuthService {
  starts: Record<string, unknown>[] = [];
  exchanges: Record<string, unknown>[] = [];
  token = 'st_' + randomBytes(24).toString('hex');
  /** Replaces the answer to the next start or exchange, when set. */
  startAnswer: Answer | null = null;
  exchangeAnswer: Answer | null = null;
  private issued = new Map<string, { challenge: string; code: string; redirectUri: unknown }>();

  /** The provider's login, as the service would name it; carries the state so the test can play the browser. */
  launchUrl(state: string): string {
    return `https://accounts.varnolt.example/desktop/login?state=${encodeURIComponent(state)}`;
  }

  /** The link the browser would hand back after the login for `state`. */
  callback(state: string): string {
    const issued = this.issued.get(state);
    if (!issued) throw new Error(`no sign-in started with state ${state}`);
    return `qnvarnolt://auth/callback?code=${issued.code}&state=${encodeURIComponent(state)}`;
  }

  lastState(): string {
    return String(this.starts.at(-1)?.state ?? '');
  }

  /** The answer for one request, or null when it is not a sign-in request. */
  answer(method: string, path: string, body: string, authorization?: string): Answer | null {
    const route = path.split('?')[0];
    if (method === 'POST' && route === '/api/auth/desktop/start') {
      const request = JSON.parse(body) as Record<string, unknown>;
      this.starts.push(request);
      const state = String(request.state);
      this.issued.set(state, {
        challenge: String(request.codeChallenge),
        code: randomBytes(32).toString('hex'),
        redirectUri: request.redirectUri
      });
      const override = this.startAnswer;
      this.startAnswer = null;
      return override ?? json(200, { launchUrl: this.launchUrl(state) });
    }
    if (method === 'POST' && route === '/api/auth/desktop/exchange') {
      const request = JSON.parse(body) as Record<string, unknown>;
      this.exchanges.push(request);
      const override = this.exchangeAnswer;
      this.exchangeAnswer = null;
      if (override) return override;
      const issued = this.issued.get(String(request.state));
      const challenge = createHash('sha256').update(String(request.codeVerifier)).digest('base64url');
      if (!issued || issued.code !== request.code || issued.challenge !== challenge || issued.redirectUri !== request.redirectUri) {
        return json(400, { success: false, error: 'Invalid code' });
      }
      this.issued.delete(String(request.state));
      return json(200, { success: true, sessionToken: this.token });
    }
    if (method === 'GET' && route === '/api/auth/me') {
      if (authorization !== `Bearer ${this.token}`) return json(401, { error: 'Not signed in' });
      return json(200, { success: true, user: SIGNED_IN_USER });
    }
    return null;
  }
}
