// What the page tells the program about the playing item. The program mirrors
// it into the window title, the tray, the media session and Discord, so a
// report goes out only when something shown there changes, never on every
// position update.
import type { NowPlaying } from './types';

/** The fields of a track record the report reads. */
export interface PresenceItem {
  id: string;
  title?: string | null;
  coverUrl?: string | null;
  visibility?: string | null;
  creatorNickname?: string | null;
  artist?: string | null;
  creatorUsername?: string | null;
}

export interface PresenceInput {
  item: PresenceItem | null;
  playing: boolean;
  /** The element has begun to sound the item since it was loaded (its `playing` event). */
  started: boolean;
  /** Seconds, fractional. */
  position: number;
  /** Seconds, fractional; 0 while no length is known. */
  duration: number;
  sharing: boolean;
}

export interface LastReport {
  key: string;
  startedAt: number;
}

export const EMPTY_REPORT: LastReport = { key: '', startedAt: 0 };

/** Within this drift of the computed start time, playback counts as running normally. */
export const DRIFT_MS = 2500;

/** What one step decides: nothing, clear the presence, or send a record. */
export type PresenceAction = { kind: 'none' } | { kind: 'clear' } | { kind: 'set'; record: NowPlaying };

export interface StepResult {
  action: PresenceAction;
  last: LastReport;
}

// Math.round rounds halves upward, which is the rule for every time here.
const round = Math.round;

function finite(n: number): number {
  return Number.isFinite(n) ? n : 0;
}

/** The cover as an absolute https URL on or off the service, else null. */
export function coverFor(cover: string | null | undefined, serviceOrigin: string): string | null {
  if (typeof cover !== 'string' || cover === '') return null;
  try {
    const url = new URL(cover, serviceOrigin);
    return url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

function firstText(...values: (string | null | undefined)[]): string {
  for (const v of values) if (typeof v === 'string' && v !== '') return v;
  return '';
}

export function shareFor(item: PresenceItem, sharing: boolean): boolean {
  return sharing && item.visibility !== 'private';
}

export function changeKey(item: PresenceItem, playing: boolean, duration: number, share: boolean): string {
  return [item.id, playing ? 'playing' : 'paused', String(round(finite(duration))), share ? 'true' : 'false'].join('|');
}

/** The record `presence_set` carries, with the start time S already worked out. */
export function buildNowPlaying(input: PresenceInput & { item: PresenceItem }, startedAt: number, serviceOrigin: string): NowPlaying {
  const { item, playing } = input;
  const position = finite(input.position);
  const duration = finite(input.duration);
  const share = shareFor(item, input.sharing);
  return {
    title: firstText(item.title) || 'QN VARNOLT',
    artist: firstText(item.creatorNickname, item.artist, item.creatorUsername) || 'QN Artist',
    coverUrl: coverFor(item.coverUrl, serviceOrigin),
    trackUrl: share ? `${serviceOrigin}/track/${encodeURIComponent(item.id)}` : null,
    startedAt: playing ? startedAt : null,
    endsAt: playing && duration > 0 ? round(startedAt + duration * 1000) : null,
    paused: !playing,
    share,
    position,
    duration
  };
}

/** One report step: decides what to send for the player's state at `now` (ms since 1970). */
export function presenceStep(last: LastReport, input: PresenceInput, now: number, serviceOrigin: string): StepResult {
  const { item } = input;
  if (!item) {
    return { action: last.key !== '' ? { kind: 'clear' } : { kind: 'none' }, last: EMPTY_REPORT };
  }
  // A start waits for data first: reported before the element plays, the
  // start time would lie ahead of the sound by that wait. The last report
  // stands until then.
  if (input.playing && !input.started) return { action: { kind: 'none' }, last };
  const startedAt = round(now - finite(input.position) * 1000);
  const key = changeKey(item, input.playing, input.duration, shareFor(item, input.sharing));
  if (key === last.key && (!input.playing || Math.abs(startedAt - last.startedAt) < DRIFT_MS)) {
    return { action: { kind: 'none' }, last };
  }
  return {
    action: { kind: 'set', record: buildNowPlaying({ ...input, item }, startedAt, serviceOrigin) },
    last: { key, startedAt }
  };
}
