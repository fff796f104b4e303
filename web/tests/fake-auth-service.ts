// The service's side of the sign-in, as the tests play it. Desktop sign-in: it
// hands out a launch address for each start, issues a code for the callback,
// and trades the code for a token only with the verifier of that start's
// challenge. Email code: its human-check frame hands each load a pass, a pass
// mails one code once, and the code of the last mail trades for a token.
// Password: one account's address and password trade for a token.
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
  /** Passes the human-check frame handed out and that were not yet spent. */
  private passes = new Set<string>();
  /** Every code the service mailed, in order. */
  mailed: { email: string; code: string }[] = [];
  /** Each request of the email and password sign-in, with its body. */
  accountRequests: { path: string; body: Record<string, unknown> }[] = [];
  /** The one account that has a password. */
  password = { email: 'ploy@example.com', password: 'correct horse battery' };
  /** Replaces the answer to the next email or password request, when set. */
  accountAnswer: Answer | null = null;

  /** Whether the human-check frame passes the visitor; when not, it only shows itself. */
  humanCheckPasses = true;

  /** The human-check frame: it passes at once and tells its parent page. */
  humanCheckFrame(): string {
    if (!this.humanCheckPasses) return '<!doctype html><meta charset="utf-8"><p style="color:#ddd">Checking&hellip;</p>';
    const pass = 'hc_' + randomBytes(12).toString('hex');
    this.passes.add(pass);
    return `<!doctype html><meta charset="utf-8"><body style="margin:0;font:14px sans-serif;color:#ddd;background:#1b1c20">
<p style="margin:0;padding:24px 14px">&#10003; Human check passed (test)</p>
<script>parent.postMessage({ type: 'qn:turnstile', token: ${JSON.stringify(pass)} }, '*');</script>`;
  }

  lastCode(): string {
    return this.mailed.at(-1)?.code ?? '';
  }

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
    if (method === 'GET' && route === '/api/auth/turnstile-frame') {
      return { status: 200, type: 'text/html; charset=utf-8', body: this.humanCheckFrame() };
    }
    if (method === 'POST' && (route === '/api/auth/email/start' || route === '/api/auth/email/verify' || route === '/api/auth/password')) {
      const request = JSON.parse(body) as Record<string, unknown>;
      this.accountRequests.push({ path: route, body: request });
      const override = this.accountAnswer;
      this.accountAnswer = null;
      if (override) return override;
      if (route === '/api/auth/email/start') {
        if (!this.passes.delete(String(request.turnstileToken))) return json(403, { success: false, error: 'Human check failed' });
        const code = String(100000 + (randomBytes(3).readUIntBE(0, 3) % 900000));
        this.mailed.push({ email: String(request.email), code });
        return json(200, { success: true });
      }
      if (route === '/api/auth/email/verify') {
        const last = [...this.mailed].reverse().find((m) => m.email === request.email);
        if (!last || last.code !== request.code) return json(400, { success: false, error: 'Wrong code' });
        this.mailed = this.mailed.filter((m) => m !== last);
        return json(200, { success: true, sessionToken: this.token });
      }
      const ok = request.email === this.password.email && request.password === this.password.password;
      return ok ? json(200, { success: true, sessionToken: this.token }) : json(401, { success: false, error: 'Wrong email or password' });
    }
    if (method === 'GET' && route === '/api/auth/me') {
      if (authorization !== `Bearer ${this.token}`) return json(401, { error: 'Not signed in' });
      return json(200, { success: true, user: SIGNED_IN_USER });
    }
    return null;
  }
}
