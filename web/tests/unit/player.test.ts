// The player against an audio element that keeps the media element's rules:
// play() unpauses at once and its promise settles later, a new source pauses
// the element without a pause event and aborts a pending start, and a song
// that runs out pauses the element before it reports the end.
import { describe, expect, it } from 'vitest';
import { Player, type Track } from '$lib/player.svelte';
import { ShellController, initialView } from '$lib/desktop/shell-controller';
import type { WebStatus } from '$lib/desktop/types';

class FakeAudio extends EventTarget {
  paused = true;
  error: { code: number } | null = null;
  currentTime = 0;
  duration = NaN;
  volume = 1;
  private source = '';
  private pending: { resolve(): void; reject(e: Error): void }[] = [];

  get src(): string {
    return this.source;
  }
  set src(value: string) {
    this.source = value;
    this.error = null;
    this.currentTime = 0;
    if (!this.paused) {
      this.paused = true;
      this.settle(new Error('AbortError'));
    }
    this.queue('emptied');
  }

  play(): Promise<void> {
    const promise = new Promise<void>((resolve, reject) => this.pending.push({ resolve, reject }));
    if (this.paused) {
      this.paused = false;
      this.queue('play');
    }
    return promise;
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.queue('pause');
    this.settle(new Error('AbortError'));
  }

  /** The stream starts: pending starts resolve and the element says it plays. */
  playing(): void {
    this.settle(null);
    if (!this.paused) this.queue('playing');
  }

  /** The song runs out. */
  end(): void {
    this.paused = true;
    this.queue('pause');
    this.queue('ended');
  }

  private settle(error: Error | null) {
    const pending = this.pending.splice(0);
    setTimeout(() => pending.forEach((p) => (error ? p.reject(error) : p.resolve())));
  }

  private queue(name: string) {
    setTimeout(() => this.dispatchEvent(new Event(name)));
  }
}

const flush = () => new Promise((done) => setTimeout(done, 5));
const TRACKS: Track[] = ['a', 'b', 'c'].map((id) => ({ id, title: id, artist: 'x', coverUrl: null }));
const HIDDEN_AND_NEWER: WebStatus = { version: '1', updated: false, next: '2', hidden: true };

/** A player on the given song, playing, with the shell that carries out the program's media actions. */
async function playingAt(index: number) {
  const audio = new FakeAudio();
  const player = new Player();
  player.attach(audio as unknown as HTMLAudioElement);
  player.playQueue(TRACKS, index);
  audio.playing();
  await flush();
  let reloads = 0;
  const bridge = {
    desktopLanguage: () => Promise.resolve(),
    desktopInfo: () => Promise.reject('none'),
    desktopReported: () => Promise.resolve(),
    desktopMarkActive: () => Promise.resolve(false),
    updateReady: () => Promise.resolve(null),
    updateInstall: () => Promise.resolve(),
    webReady: () => Promise.resolve(),
    webStatus: () => Promise.resolve(HIDDEN_AND_NEWER)
  };
  const shell = new ShellController(initialView(), {
    bridge,
    player,
    record: () => {},
    signedIn: () => false,
    language: () => 'en',
    navigate: () => {},
    reload: () => reloads++,
    now: () => performance.now(),
    today: () => '2026-01-01',
    platform: () => Promise.resolve({ os: 'linux', arch: 'x64' }),
    window: new EventTarget() as unknown as Window
  });
  return { audio, player, shell, reloads: () => reloads };
}

describe('player and its audio element', () => {
  // Each case: the song playing, what happens, the song afterwards and whether music plays.
  it.each<[string, number, 'next' | 'previous' | 'ended', number, boolean]>([
    ['next on the first song', 0, 'next', 1, true],
    ['next on the last song', 2, 'next', 2, true],
    ['previous on the first song', 0, 'previous', 0, true],
    ['previous on the last song', 2, 'previous', 1, true],
    ['the middle song runs out', 1, 'ended', 2, true],
    ['the last song runs out', 2, 'ended', 2, false]
  ])('%s', async (_name, index, action, after, plays) => {
    const { audio, player, shell, reloads } = await playingAt(index);
    expect(player.playing).toBe(true);
    if (action === 'ended') audio.end();
    else shell.media(action, 'native');
    await flush();
    audio.playing();
    await flush();

    expect(player.index).toBe(after);
    expect(audio.paused).toBe(!plays);
    expect(player.playing).toBe(plays);
    // The reload rule asks the player: a hidden window with a newer bundle reloads only in silence.
    shell.webUpdate();
    await flush();
    expect(reloads()).toBe(plays ? 0 : 1);
  });

  it('a start cut short by the next song leaves the next one playing', async () => {
    const { audio, player } = await playingAt(0);
    player.step(1);
    player.step(1);
    await flush();
    expect(audio.src).toContain('/c/');
    expect([audio.paused, player.playing]).toEqual([false, true]);
  });

  it('a new song counts as started once the element plays it, at the element\'s position', async () => {
    const { audio, player } = await playingAt(0);
    expect([player.started, player.playing]).toEqual([true, true]);
    player.step(1);
    await flush();
    // Playing (the start was asked for) but still waiting for data.
    expect([player.started, player.playing]).toEqual([false, true]);
    audio.currentTime = 0.25;
    audio.playing();
    await flush();
    expect([player.started, player.position]).toEqual([true, 0.25]);
  });

  it('pause, play and a failing stream follow the element', async () => {
    const { audio, player } = await playingAt(1);
    player.toggle();
    await flush();
    expect([audio.paused, player.playing]).toEqual([true, false]);
    player.toggle();
    await flush();
    expect([audio.paused, player.playing]).toEqual([false, true]);
    audio.error = { code: 4 };
    audio.dispatchEvent(new Event('error'));
    expect(player.playing).toBe(false);
  });
});
