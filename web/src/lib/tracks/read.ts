// Track records as the service sends them, checked field by field.
import type { Track } from '$lib/player.svelte';

const text = (v: unknown) => (typeof v === 'string' ? v : undefined);

/** One track, or null when the record lacks an id or a title. */
export function readTrack(item: unknown): Track | null {
  if (!item || typeof item !== 'object') return null;
  const { id, title, artist, coverUrl, visibility, creatorNickname, creatorUsername, duration } = item as Record<string, unknown>;
  if ((typeof id !== 'string' && typeof id !== 'number') || typeof title !== 'string') return null;
  return {
    id: String(id),
    title,
    artist: typeof artist === 'string' ? artist : '',
    coverUrl: typeof coverUrl === 'string' && coverUrl !== '' ? coverUrl : null,
    visibility: text(visibility),
    creatorNickname: text(creatorNickname),
    creatorUsername: text(creatorUsername),
    duration: typeof duration === 'number' && Number.isFinite(duration) ? duration : undefined
  };
}

/** The `tracks` list of an answer; records that do not read are left out. */
export function readTracks(body: unknown): Track[] {
  const list = body && typeof body === 'object' ? (body as { tracks?: unknown }).tracks : null;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item) => readTrack(item) ?? []);
}

/** The track of a single-track answer: under `track`, or the answer itself. */
export function readTrackAnswer(body: unknown): Track | null {
  const inner = body && typeof body === 'object' ? (body as { track?: unknown }).track : undefined;
  return readTrack(inner ?? body);
}

/** Tracks whose title or artist holds every word of the query, in any letter case. */
export function matchTracks(tracks: Track[], query: string): Track[] {
  const words = query.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return tracks;
  return tracks.filter((track) => {
    const haystack = [track.title, track.artist, track.creatorNickname ?? '', track.creatorUsername ?? ''].join('\n').toLocaleLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}
