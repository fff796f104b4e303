// One POST of facts and what came of it. The service answers 2xx when it took
// the batch; a JSON answer with an `accepted` list of event ids names the part
// it took when it took only part. Inside the desktop program the local proxy's
// offline answer (502, X-QN-Desktop "offline") is a failure like any other.
import { SCHEMA_VERSION, type FactEvent } from './events';

export type Delivery =
  /** `ids` holds the events the service took: all of the batch, or part of it. */
  | { kind: 'accepted'; ids: Set<string> }
  /** `unreachable`: the service could not be reached (network, time-out, proxy offline), so a return of the network is worth a new try. */
  | { kind: 'failed'; reason: string; unreachable: boolean };

export interface PostOptions {
  token: string | null;
  timeoutMs: number;
  keepalive: boolean;
  fetch?: typeof fetch;
}

function acceptedIds(text: string, events: FactEvent[]): Set<string> {
  const all = new Set(events.map((e) => e.id));
  let answer: unknown;
  try {
    answer = JSON.parse(text);
  } catch {
    return all;
  }
  const listed = answer && typeof answer === 'object' ? (answer as { accepted?: unknown }).accepted : undefined;
  if (!Array.isArray(listed)) return all;
  return new Set(listed.filter((id): id is string => typeof id === 'string' && all.has(id)));
}

/** Sends `events` to `path` as one batch; never throws. */
export async function postFacts(path: string, events: FactEvent[], options: PostOptions): Promise<Delivery> {
  const send = options.fetch ?? globalThis.fetch;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, options.timeoutMs);
  try {
    const response = await send(path, {
      method: 'POST',
      headers,
      body: JSON.stringify({ schemaVersion: SCHEMA_VERSION, events }),
      keepalive: options.keepalive,
      signal: controller.signal
    });
    const text = await response.text();
    if (response.status === 502 && response.headers.get('X-QN-Desktop') === 'offline') {
      return { kind: 'failed', reason: `${path}: the service cannot be reached`, unreachable: true };
    }
    if (!response.ok) return { kind: 'failed', reason: `${path}: answered ${response.status}`, unreachable: false };
    return { kind: 'accepted', ids: acceptedIds(text, events) };
  } catch (error) {
    const reason = timedOut ? 'the request timed out' : error instanceof Error ? error.message : String(error);
    return { kind: 'failed', reason: `${path}: ${reason}`, unreachable: true };
  } finally {
    clearTimeout(timer);
  }
}
