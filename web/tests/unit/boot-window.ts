// A fresh jsdom window with one of the boot scripts run in it, the way a
// page's head would run it: before any module, with whatever the host put there.
import { JSDOM } from 'jsdom';
import { renderBootScript } from '../../config/boot-scripts.js';

export const PUBLIC = 'https://qn.varnolt.example';
export const HERE = 'http://qn.localhost';

export interface BootOptions {
  url?: string;
  /** Put the desktop program's IPC object on the window. */
  ipc?: boolean;
  /** Make both storage areas throw on access. */
  blockedStorage?: boolean;
  local?: Record<string, string>;
  session?: Record<string, string>;
  userAgent?: string;
  /** Answers the page's fetch calls; the default answers 200 with no body. */
  fetch?: (input: unknown, init?: unknown) => Promise<Response>;
  /** Runs on the window before the script. */
  before?: (w: BootWindow) => void;
}

// The script under test adds and replaces globals freely; the tests read them untyped.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type BootWindow = any;

export interface Booted {
  w: BootWindow;
  root: HTMLElement;
  /** Names of the qn:desktop-online/offline events, in order. */
  events: string[];
  fetchCalls: unknown[][];
  timers: { fn: () => void; ms: number }[];
  sockets: { url: unknown; args: number; protocols?: unknown }[];
}

export class FakeSocket {
  static log: Booted['sockets'] = [];
  constructor(url: unknown, protocols?: unknown) {
    FakeSocket.log.push({ url, args: arguments.length, protocols });
  }
}

export function boot(options: BootOptions = {}, script = 'shell-boot.js'): Booted {
  const dom = new JSDOM('<!doctype html><html><head><meta name="viewport" content="width=device-width"></head><body></body></html>', {
    url: options.url ?? `${HERE}/`,
    runScripts: 'outside-only'
  });
  const w = dom.window as BootWindow;
  const fetchCalls: unknown[][] = [];
  const timers: Booted['timers'] = [];
  const sockets: Booted['sockets'] = [];
  FakeSocket.log = sockets;

  for (const [k, v] of Object.entries(options.local ?? {})) w.localStorage.setItem(k, v);
  for (const [k, v] of Object.entries(options.session ?? {})) w.sessionStorage.setItem(k, v);
  if (options.blockedStorage) {
    for (const area of ['localStorage', 'sessionStorage']) {
      Object.defineProperty(w, area, {
        configurable: true,
        get() {
          throw new w.DOMException('The operation is insecure.', 'SecurityError');
        }
      });
    }
  }
  if (options.userAgent) Object.defineProperty(w.navigator, 'userAgent', { value: options.userAgent });
  w.Request = Request;
  w.fetch = function (...args: unknown[]) {
    fetchCalls.push(args);
    return options.fetch ? options.fetch(args[0], args[1]) : Promise.resolve(new Response(null, { status: 200 }));
  };
  w.WebSocket = FakeSocket;
  w.setTimeout = (fn: () => void, ms: number) => timers.push({ fn, ms });
  if (options.ipc) w.__QN_IPC__ = { invoke: () => Promise.resolve(null) };
  options.before?.(w);

  const events: string[] = [];
  for (const name of ['qn:desktop-online', 'qn:desktop-offline']) w.addEventListener(name, () => events.push(name));

  w.eval(renderBootScript(script, PUBLIC));
  return { w, root: w.document.documentElement, events, fetchCalls, timers, sockets };
}
