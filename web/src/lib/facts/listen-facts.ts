// Turns what the player tells about each song into facts: start, end, skip and
// seek become listen facts; a song that cannot be played becomes song feedback.
import type { SongEvent } from '$lib/player.svelte';
import { newId, seconds, type FactEvent } from './events';

export interface ListeningSink {
  fact(event: FactEvent): void;
  feedback(event: FactEvent): void;
}

export interface SongSource {
  observe(fn: (event: SongEvent) => void): () => void;
}

/** Observes `player` until the returned function is called. */
export function watchListening(player: SongSource, sink: ListeningSink, now: () => number = Date.now): () => void {
  // One play of a song: from its start to its end, skip or failure.
  let play: { trackId: string; id: string } | null = null;
  return player.observe((song) => {
    if (song.type === 'start' || !play || play.trackId !== song.track.id) play = { trackId: song.track.id, id: newId() };
    const event: FactEvent = {
      id: newId(),
      type: song.type === 'error' ? 'unplayable' : song.type,
      trackId: song.track.id,
      playId: play.id,
      at: now(),
      position: seconds(song.position),
      duration: song.duration > 0 ? seconds(song.duration) : null
    };
    if (song.type === 'seek') event.from = seconds(song.from ?? 0);
    if (song.type === 'end' || song.type === 'skip' || song.type === 'error') play = null;
    if (song.type === 'error') sink.feedback(event);
    else sink.fact(event);
  });
}
