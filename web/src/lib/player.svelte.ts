// One player for the whole page, around the layout's single <audio> element.
// Streams are requested on the page's own origin; inside a shell the boot
// script sends them to the service directly.

export interface Track {
  id: string;
  title: string;
  artist: string;
  /** As the service gives it: absolute, or a path on the service's origin. */
  coverUrl: string | null;
  /** "public", "unlisted" or "private"; missing counts as public. */
  visibility?: string;
  creatorNickname?: string;
  creatorUsername?: string;
  /** The length the service knows, in seconds, before the audio reports its own. */
  duration?: number;
}

/** A known length in seconds, or 0. */
function knownLength(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/**
 * What the player tells its observers about the current song: it began to
 * play, played to its end, was left before its end, was moved within, or could
 * not be played. Positions and lengths are seconds; `from` is where a seek began.
 */
export type SongEvent = {
  type: 'start' | 'end' | 'skip' | 'seek' | 'error';
  track: Track;
  position: number;
  duration: number;
  from?: number;
};

export function streamPath(track: Track): string {
  return `/api/tracks/${encodeURIComponent(track.id)}/stream`;
}

export class Player {
  queue = $state<Track[]>([]);
  index = $state(-1);
  /**
   * True from the start of playback until it pauses or fails, also while waiting for data.
   * It is read from the element after each of its changes, never set on its own.
   */
  playing = $state(false);
  volume = $state(1);
  /**
   * The element has begun to sound the current item (its `playing` event) since the item was
   * loaded; until then a start may still wait for data, so `position` says nothing yet.
   */
  started = $state(false);
  /** Seconds into the current item. */
  position = $state(0);
  /** Seconds: the audio's own length once known, else the item's known length, else 0. */
  duration = $state(0);
  current = $derived(this.index >= 0 ? (this.queue[this.index] ?? null) : null);
  private audio: HTMLAudioElement | null = null;
  private observers = new Set<(event: SongEvent) => void>();
  /** The current item has begun to play and not ended: leaving it now is a skip. */
  private underway = false;

  /** Calls `fn` with every song event; returns the function that stops it. */
  observe(fn: (event: SongEvent) => void): () => void {
    this.observers.add(fn);
    return () => this.observers.delete(fn);
  }

  private tell(type: SongEvent['type'], position = this.position, from?: number): void {
    const track = this.current;
    if (!track) return;
    const event: SongEvent = { type, track, position, duration: this.duration };
    if (from !== undefined) event.from = from;
    for (const fn of this.observers) {
      try {
        fn(event);
      } catch (error) {
        console.error('player observer failed', error);
      }
    }
  }

  /** Binds the page's audio element; returns the function that lets it go. */
  attach(audio: HTMLAudioElement): () => void {
    this.audio = audio;
    audio.volume = this.volume;
    const on = (name: string, fn: () => void) => {
      audio.addEventListener(name, fn);
      return () => audio.removeEventListener(name, fn);
    };
    const sync = () => this.sync();
    const off = [
      // A new source pauses the element without a pause event; emptied follows it.
      ...['play', 'pause', 'error', 'emptied', 'abort'].map((name) => on(name, sync)),
      on('error', () => {
        this.underway = false;
        this.tell('error');
      }),
      on('playing', () => {
        this.position = audio.currentTime;
        this.started = true;
        if (this.underway) return;
        this.underway = true;
        this.tell('start');
      }),
      on('ended', () => {
        this.sync();
        this.underway = false;
        this.tell('end', audio.currentTime);
        this.step(1);
      }),
      on('timeupdate', () => (this.position = audio.currentTime)),
      on('durationchange', () => (this.duration = knownLength(audio.duration) || knownLength(this.current?.duration)))
    ];
    this.sync();
    return () => {
      off.forEach((f) => f());
      if (this.audio === audio) {
        this.audio = null;
        this.playing = false;
      }
    };
  }

  playQueue(tracks: Track[], index: number): void {
    this.queue = tracks;
    this.load(index);
  }

  toggle(): void {
    if (!this.audio || !this.current) return;
    if (this.audio.paused) this.start();
    else this.audio.pause();
  }

  /** Moves by one in the queue; past either end the current song carries on as it is. */
  step(delta: 1 | -1): void {
    const next = this.index + delta;
    if (next < 0 || next >= this.queue.length) return;
    this.load(next);
  }

  setVolume(volume: number): void {
    this.volume = Math.min(1, Math.max(0, Number.isFinite(volume) ? volume : 0));
    if (this.audio) this.audio.volume = this.volume;
  }

  seek(seconds: number): void {
    if (!this.audio || !this.current) return;
    const end = this.duration > 0 ? this.duration : Infinity;
    const from = this.position;
    this.audio.currentTime = Math.min(end, Math.max(0, seconds));
    this.tell('seek', this.audio.currentTime, from);
  }

  private load(index: number): void {
    if (this.underway) this.tell('skip');
    this.underway = false;
    this.index = index;
    const track = this.current;
    this.started = false;
    this.position = 0;
    this.duration = knownLength(track?.duration);
    if (!this.audio || !track) return;
    this.audio.src = streamPath(track);
    this.start();
  }

  private start(): void {
    const audio = this.audio;
    if (!audio) return;
    // A refused start pauses the element again; a start cut short by the next
    // source leaves that source playing. Either way the element decides.
    audio.play().then(
      () => this.sync(),
      () => this.sync()
    );
    this.sync();
  }

  /** Plays while the element is neither paused nor failed. */
  private sync(): void {
    const audio = this.audio;
    this.playing = !!audio && !audio.paused && !audio.error;
  }
}

export const player = new Player();
