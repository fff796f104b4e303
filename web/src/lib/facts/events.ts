// The facts a listening client tells the service, in the shape both fact
// endpoints take: { schemaVersion: 2, events: [...] }.

export const SCHEMA_VERSION = 2;

/** Where a fact goes: what the player saw, or the song feedback that could not be sent on its own. */
export type FactRoute = 'listen' | 'playback';

export const ROUTE_PATHS: Record<FactRoute, string> = {
  listen: '/api/me/listen-events',
  playback: '/api/events/playback'
};

/** Player facts and song feedback. */
export const FACT_TYPES = ['start', 'end', 'skip', 'seek', 'unplayable'] as const;
export type FactType = (typeof FACT_TYPES)[number];

export interface FactEvent {
  /** Unique per fact, so the service can tell a repeat from a new fact. */
  id: string;
  type: FactType;
  trackId: string;
  /** Unique per play of a song: the facts of one play share it. */
  playId: string;
  /** Milliseconds since 1970. */
  at: number;
  /** Seconds into the song (where a seek landed). */
  position: number;
  /** Seconds, or null while unknown. */
  duration: number | null;
  /** Seek only: seconds into the song where it began. */
  from?: number;
}

export interface QueuedFact {
  route: FactRoute;
  event: FactEvent;
}

export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Seconds kept to the millisecond; anything that is not a finite, positive number is 0. */
export function seconds(value: number): number {
  return Number.isFinite(value) && value > 0 ? Math.round(value * 1000) / 1000 : 0;
}

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A queued fact read back from storage, or null when it is not one. */
export function readQueuedFact(value: unknown): QueuedFact | null {
  if (!value || typeof value !== 'object') return null;
  const { route, event } = value as { route?: unknown; event?: unknown };
  if (route !== 'listen' && route !== 'playback') return null;
  if (!event || typeof event !== 'object') return null;
  const e = event as Record<string, unknown>;
  if (!isText(e.id) || !isText(e.trackId) || !isText(e.playId)) return null;
  if (!(FACT_TYPES as readonly unknown[]).includes(e.type)) return null;
  if (!isNumber(e.at) || !isNumber(e.position)) return null;
  if (e.duration !== null && !isNumber(e.duration)) return null;
  if (e.from !== undefined && !isNumber(e.from)) return null;
  return { route, event: event as FactEvent };
}
