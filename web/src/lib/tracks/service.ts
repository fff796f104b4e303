// The service's track reads the client makes.
import { apiRequest, ApiError } from '$lib/api/request';
import type { Track } from '$lib/player.svelte';
import { readTrackAnswer, readTracks } from './read';

export function fetchTrending(signal?: AbortSignal): Promise<Track[]> {
  return apiRequest('/api/tracks/trending', { signal }).then(readTracks);
}

export type TrackRead = { kind: 'track'; track: Track } | { kind: 'missing' } | { kind: 'failed' };

/** One track by id: missing when the service has none (or none it shows), failed when it cannot be asked. */
export async function fetchTrack(id: string, signal?: AbortSignal): Promise<TrackRead> {
  try {
    const track = readTrackAnswer(await apiRequest(`/api/tracks/${encodeURIComponent(id)}`, { signal }));
    return track ? { kind: 'track', track } : { kind: 'missing' };
  } catch (error) {
    if (signal?.aborted) throw error;
    if (error instanceof ApiError && (error.status === 404 || error.status === 403 || error.status === 410)) return { kind: 'missing' };
    return { kind: 'failed' };
  }
}
