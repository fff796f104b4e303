// Runs the built client in Debian's chromium: a loopback server plays the
// desktop program's local origin (files from www/, /api answered by a fake
// service, or by the proxy's offline reply), an init script plays the shell's
// IPC object, and requests to the service's origin are answered by the same
// fake service.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { FakeAuthService } from '../fake-auth-service';
import { FakeFactsService } from '../fake-facts-service';

export const PUBLIC = process.env.PUBLIC_QN_SERVICE_ORIGIN || 'https://qn.varnolt.example';
const WWW = fileURLToPath(new URL('../../../www', import.meta.url)).replace(/\/$/, '');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webp': 'image/webp',
  '.png': 'image/png'
};

export interface Seen {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

export const TRACKS = [
  { id: 't1', title: 'ฝนตกที่หน้าต่าง', artist: 'วงกลางคืน', coverUrl: null },
  { id: 't2', title: 'Late Train Home', artist: 'Mira Sol', coverUrl: null },
  { id: 't3', title: 'ทะเลสีคราม', artist: 'Ploy & The Tides', coverUrl: null }
];

/** How long the fake service's songs last, in seconds; a test that needs music to go on sets more. */
export const songs = { seconds: 1 };

/** Silence, so the audio element has something real to play. */
function silentWav(): Buffer {
  const rate = 8000;
  const data = Buffer.alloc(rate * songs.seconds);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data.fill(128)]);
}

/** The fake service: what both the proxy and direct traffic reach. */
export function serviceAnswer(method: string, path: string): { status: number; type: string; body: string | Buffer } {
  const route = path.split('?')[0];
  if (method === 'GET' && route === '/api/tracks/trending') {
    return { status: 200, type: 'application/json', body: JSON.stringify({ tracks: TRACKS }) };
  }
  if (method === 'GET' && /^\/api\/tracks\/[^/]+\/stream$/.test(route)) {
    return { status: 200, type: 'audio/wav', body: silentWav() };
  }
  const one = /^\/api\/tracks\/([^/]+)$/.exec(route);
  if (method === 'GET' && one) {
    const track = TRACKS.find((t) => t.id === decodeURIComponent(one[1]));
    if (track) return { status: 200, type: 'application/json', body: JSON.stringify({ track }) };
    return { status: 404, type: 'application/json', body: '{"error":"Track not found"}' };
  }
  if (method === 'POST' && route === '/api/telemetry') return { status: 204, type: 'text/plain', body: '' };
  if (route === '/api/auth/me') return { status: 401, type: 'application/json', body: '{"error":"Not signed in"}' };
  return { status: 404, type: 'application/json', body: '{"error":"Not found"}' };
}

export interface Site {
  origin: string;
  /** /api requests that reached the local origin. */
  api: Seen[];
  /** Requests that went to the service's origin directly. */
  direct: Seen[];
  /** 'online' answers from the fake service, 'offline' as the proxy does when it cannot reach it, 'hang' never. */
  mode: 'online' | 'offline' | 'hang';
  /** The service's side of the desktop sign-in. */
  auth: FakeAuthService;
  /** The service's side of the listening facts and usage reports. */
  facts: FakeFactsService;
  close(): Promise<void>;
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((done) => {
    const chunks: Buffer[] = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
  });
}

function serveFile(path: string, res: ServerResponse) {
  const clean = decodeURIComponent(path.split('?')[0]).replace(/\/+$/, '');
  const candidates = clean === '' ? ['/index.html'] : [clean, `${clean}.html`, `${clean}/index.html`, '/200.html'];
  for (const c of candidates) {
    const file = join(WWW, c);
    if (!file.startsWith(WWW)) break;
    try {
      if (!statSync(file).isFile()) continue;
    } catch {
      continue;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
    return;
  }
  res.writeHead(404).end();
}

export async function startSite(): Promise<Site> {
  if (!existsSync(join(WWW, 'index.html'))) throw new Error(`${WWW} holds no build: run npm run build first`);
  const site: Site = { origin: '', api: [], direct: [], mode: 'online', auth: new FakeAuthService(), facts: new FakeFactsService(), close: async () => {} };
  const server = createServer(async (req, res) => {
    const path = req.url ?? '/';
    if (path === '/api' || path.startsWith('/api/')) {
      const body = await readBody(req);
      site.api.push({ method: req.method ?? 'GET', path, headers: req.headers as Record<string, string>, body });
      if (site.mode === 'hang') return;
      if (site.mode === 'offline') {
        res.writeHead(502, { 'Content-Type': 'application/json', 'X-QN-Desktop': 'offline' });
        res.end('{"success":false,"error":"Could not reach QN VARNOLT"}');
        return;
      }
      const answer =
        site.auth.answer(req.method ?? 'GET', path, body, req.headers.authorization) ??
        site.facts.answer(req.method ?? 'GET', path, body, req.headers.authorization) ??
        serviceAnswer(req.method ?? 'GET', path);
      res.writeHead(answer.status, { 'Content-Type': answer.type });
      res.end(answer.body);
      return;
    }
    serveFile(path, res);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const port = (server.address() as AddressInfo).port;
  // *.localhost resolves to loopback in chromium, so the page gets a named origin like the program's.
  site.origin = `http://qn.localhost:${port}`;
  site.close = () =>
    new Promise<void>((done) => {
      server.closeAllConnections();
      server.close(() => done());
    });
  return site;
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  /** Uncaught errors and unhandled rejections of the page. */
  errors: string[];
  close(): Promise<void>;
}

export interface ShellOptions {
  /** Define the IPC object the desktop program injects. */
  desktop?: boolean;
  /** Make both storage areas throw, as a locked-down profile does. */
  blockedStorage?: boolean;
  /** The fake program's answers by command; `{ error: text }` refuses with that text. Others answer null. */
  answers?: Record<string, unknown>;
  /** Links the program holds for the page before it loads. */
  links?: string[];
}

export async function openBrowser(site: Site, shell: ShellOptions = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'qn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--autoplay-policy=no-user-gesture-required'
    ]
  });
  // Nothing else leaves the machine (routes registered later are asked first).
  await context.route(/^https?:\/\/(?!qn\.localhost)/, (route) => route.abort());
  await context.route(`${PUBLIC}/**`, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const path = url.pathname + url.search;
    site.direct.push({ method: request.method(), path, headers: request.headers(), body: request.postData() ?? '' });
    const answer =
      site.auth.answer(request.method(), path, request.postData() ?? '', request.headers().authorization) ??
      serviceAnswer(request.method(), path);
    await route.fulfill({ status: answer.status, contentType: answer.type, body: answer.body, headers: { 'Access-Control-Allow-Origin': '*' } });
  });

  await context.addInitScript(
    ({ desktop, blockedStorage, answers, links }) => {
      const w = window as unknown as Record<string, any>;
      w.__qnSeen = { events: [], ipc: [], csp: [], links: [...links] };
      for (const name of ['qn:desktop-online', 'qn:desktop-offline', 'qn:desktop-welcome', 'qn:auth-change']) {
        window.addEventListener(name, () => w.__qnSeen.events.push(name));
      }
      document.addEventListener('securitypolicyviolation', (e) => w.__qnSeen.csp.push(`${e.violatedDirective} ${e.blockedURI}`));
      // Whether this load's launch overlay has shown, so a test can wait for it
      // to go, and when it came and went (ms on the page's clock).
      new MutationObserver((_, observer) => {
        const there = !!document.querySelector('.desktop-intro');
        if (there && !w.__qnSeen.intro) {
          w.__qnSeen.intro = true;
          w.__qnSeen.introShown = performance.now();
        } else if (!there && w.__qnSeen.intro) {
          w.__qnSeen.introGone = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
      if (blockedStorage) {
        for (const area of ['localStorage', 'sessionStorage']) {
          Object.defineProperty(window, area, {
            configurable: true,
            get() {
              throw new DOMException('The operation is insecure.', 'SecurityError');
            }
          });
        }
      }
      if (desktop && window.top === window) {
        Object.defineProperty(window, '__QN_IPC__', {
          value: Object.freeze({
            invoke(cmd: string, args?: unknown) {
              w.__qnSeen.ipc.push([cmd, args ?? null]);
              const answer = (w.__qnAnswers ?? answers)[cmd];
              if (answer && typeof answer === 'object' && 'error' in answer) return Promise.reject(answer.error);
              if (answer !== undefined) return Promise.resolve(answer);
              if (cmd === 'take_links') return Promise.resolve(w.__qnSeen.links.splice(0));
              if (cmd === 'open_in_browser') {
                const url = String((args as { url?: unknown })?.url);
                return /^(https?|mailto):/i.test(url) ? Promise.resolve(null) : Promise.reject('Only web addresses open in the browser');
              }
              return Promise.resolve(null);
            }
          }),
          writable: false,
          configurable: false
        });
      }
    },
    {
      desktop: !!shell.desktop,
      blockedStorage: !!shell.blockedStorage,
      answers: (shell.answers ?? {}) as Record<string, any>,
      links: (shell.links ?? []).map(delivered)
    }
  );

  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return {
    context,
    page,
    errors,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  };
}

/**
 * The link as the program hands it over: it queues only links that begin
 * "qnvarnolt:", of at most 8192 bytes, as its URL parser writes them back
 * (scheme in lower case, dot segments resolved).
 */
export function delivered(link: string): string {
  if (!link.startsWith('qnvarnolt:') || Buffer.byteLength(link) > 8192 || new URL(link).href !== link) {
    throw new Error(`the program never hands over ${JSON.stringify(link.slice(0, 80))}`);
  }
  return link;
}

/** The program takes a link for the page and announces it, as a second start does. */
export function sendLink(page: Page, link: string): Promise<void> {
  delivered(link);
  return page.evaluate((l) => {
    (window as unknown as { __qnSeen: { links: string[] } }).__qnSeen.links.push(l);
    window.dispatchEvent(new Event('qn:desktop-link'));
  }, link);
}

/** What the init script saw on the page. */
export function seen(page: Page): Promise<{ events: string[]; ipc: [string, unknown][]; csp: string[] }> {
  return page.evaluate(() => (window as unknown as { __qnSeen: any }).__qnSeen);
}
