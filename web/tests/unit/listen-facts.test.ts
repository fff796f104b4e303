// @vitest-environment jsdom
// The listening facts under fake timers: batches, the delivery rhythm, partial
// acceptance, the tokens they carry, the tab's stored queue, song feedback, and
// the song events the player gives them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FactQueue, type QueueDeps } from '$lib/facts/fact-queue';
import { newId, type FactEvent, type FactRoute, type QueuedFact } from '$lib/facts/events';
import { factsToken, QUEUE_KEY, startListeningFacts } from '$lib/facts';
import { sendSongFeedback } from '$lib/facts/song-feedback';
import { watchListening } from '$lib/facts/listen-facts';
import { Player, type SongEvent, type Track } from '$lib/player.svelte';

type Answer = Response | Error | 'hang' | ((ids: string[]) => Response);

interface Call {
  path: string;
  at: number;
  ids: string[];
  body: { schemaVersion: number; events: FactEvent[] };
  init: RequestInit;
}

const START = 1_000_000;

/** A fetch that answers from a script (the last answer repeats) and records each call. */
function scriptedFetch(answers: Answer[]) {
  const calls: Call[] = [];
  const fetch = vi.fn((path: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body));
    const ids = body.events.map((e: FactEvent) => e.id);
    calls.push({ path, at: Date.now() - START, ids, body, init });
    const answer = answers.length > 1 ? answers.shift()! : answers[0];
    if (answer === 'hang') {
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }
    if (answer instanceof Error) return Promise.reject(answer);
    return Promise.resolve(typeof answer === 'function' ? answer(ids) : answer.clone());
  });
  return { calls, fetch: fetch as unknown as typeof globalThis.fetch };
}

const ok = () => new Response(null, { status: 204 });
const offline = () =>
  new Response('{"success":false,"error":"Could not reach QN VARNOLT"}', {
    status: 502,
    headers: { 'X-QN-Desktop': 'offline' }
  });
const acceptOnly = (keep: (id: string, i: number) => boolean) => (ids: string[]) =>
  new Response(JSON.stringify({ accepted: ids.filter(keep) }), { status: 200 });

function fact(n: number, type: FactEvent['type'] = 'start'): FactEvent {
  return { id: `f${n}`, type, trackId: `t${n}`, playId: `p${n}`, at: START + n, position: 0, duration: 180 };
}

/** Storage shared by the queues of one tab, as session storage is across reloads. */
function tab(stored: { route: FactRoute; event: FactEvent }[] = []) {
  let text: string | null = stored.length ? JSON.stringify(stored) : null;
  return {
    stored: () => (text === null ? [] : (JSON.parse(text) as { event: FactEvent }[]).map((f) => f.event.id)),
    queue(fetch: typeof globalThis.fetch, token: QueueDeps['token'] = () => 'tok') {
      return new FactQueue({ token, fetch, read: () => text, write: (t) => void (text = t) });
    }
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: START });
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('fact deliveries', () => {
  it('go in batches of at most 50, one endpoint each, 2 s apart while facts remain', async () => {
    const stored = Array.from({ length: 120 }, (_, i) => ({ route: 'listen' as FactRoute, event: fact(i) }));
    stored.push({ route: 'playback', event: fact(120, 'unplayable') });
    const storage = tab(stored);
    const { calls, fetch } = scriptedFetch([ok()]);
    storage.queue(fetch).kick();
    await vi.advanceTimersByTimeAsync(30_000);

    expect(calls.map((c) => [c.at, c.path, c.ids.length])).toEqual([
      [0, '/api/me/listen-events', 50],
      [2000, '/api/me/listen-events', 50],
      [4000, '/api/me/listen-events', 20],
      [6000, '/api/events/playback', 1]
    ]);
    expect(calls.flatMap((c) => c.ids)).toEqual(stored.map((f) => f.event.id));
    for (const c of calls) {
      expect(c.body.schemaVersion).toBe(2);
      expect(c.init).toMatchObject({ method: 'POST', keepalive: true });
      expect(new Headers(c.init.headers).get('Content-Type')).toBe('application/json');
    }
    expect(storage.stored()).toEqual([]);
  });

  it('a fact that arrives while all is quiet goes at once; one that arrives during a delivery waits for it', async () => {
    const storage = tab();
    const { calls, fetch } = scriptedFetch([ok()]);
    const queue = storage.queue(fetch);
    queue.add('listen', fact(1));
    queue.add('listen', fact(2));
    await vi.advanceTimersByTimeAsync(10_000);
    queue.add('listen', fact(3));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.map((c) => [c.at, c.ids])).toEqual([
      [0, ['f1']],
      [2000, ['f2']],
      [10_000, ['f3']]
    ]);
  });

  it('back off after failures: 4, 8, 16, 32, 60, 60 s, and go back to the quick rhythm after a clean one', async () => {
    const storage = tab();
    const { calls, fetch } = scriptedFetch([offline(), offline(), new TypeError('Failed to fetch'), offline(), offline(), offline(), offline(), ok()]);
    const queue = storage.queue(fetch);
    queue.add('listen', fact(1));
    await vi.advanceTimersByTimeAsync(400_000);
    const at = calls.map((c) => c.at);
    expect(at.slice(1).map((t, i) => t - at[i])).toEqual([4000, 8000, 16_000, 32_000, 60_000, 60_000, 60_000]);
    expect(storage.stored()).toEqual([]);

    // The back-off is over: the next fact goes at once, and a failure waits 4 s again.
    const later = scriptedFetch([offline(), ok()]);
    const next = storage.queue(later.fetch);
    next.add('listen', fact(2));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(later.calls.map((c) => c.at - later.calls[0].at)).toEqual([0, 4000]);
  });

  it.each<[string, Answer]>([
    ['a service error', new Response('{"error":"busy"}', { status: 500 })],
    ['no answer within 20 s', 'hang'],
    ['the proxy offline answer', offline()]
  ])('%s is a failed delivery', async (_name, answer) => {
    const storage = tab();
    const { calls, fetch } = scriptedFetch([answer, ok()]);
    storage.queue(fetch).add('listen', fact(1));
    await vi.advanceTimersByTimeAsync(60_000);
    const timeout = answer === 'hang' ? 20_000 : 0;
    expect(calls.map((c) => c.at)).toEqual([0, timeout + 4000]);
    expect(calls[1].ids).toEqual(['f1']);
    expect(storage.stored()).toEqual([]);
  });

  it('keep what the service did not take, never send again what it took, and back off as after a failure', async () => {
    const storage = tab([1, 2, 3, 4].map((n) => ({ route: 'listen' as FactRoute, event: fact(n) })));
    const { calls, fetch } = scriptedFetch([
      acceptOnly((id) => id === 'f1' || id === 'f3'),
      acceptOnly(() => false),
      ok()
    ]);
    const queue = storage.queue(fetch);
    queue.kick();
    await vi.advanceTimersByTimeAsync(1);
    expect(storage.stored()).toEqual(['f2', 'f4']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.map((c) => [c.at, c.ids])).toEqual([
      [0, ['f1', 'f2', 'f3', 'f4']],
      [4000, ['f2', 'f4']],
      [12_000, ['f2', 'f4']]
    ]);
    expect(queue.pending()).toEqual([]);
  });

  it('survive a reload of the page, and a fact taken before the reload is not sent after it', async () => {
    const storage = tab();
    const before = scriptedFetch([acceptOnly((id) => id === 'f1'), offline()]);
    const first = storage.queue(before.fetch);
    first.add('listen', fact(1));
    first.add('listen', fact(2));
    await vi.advanceTimersByTimeAsync(1);
    first.add('listen', fact(3));
    first.leave();
    await vi.advanceTimersByTimeAsync(1);
    first.stop();
    expect(storage.stored()).toEqual(['f2', 'f3']);

    const after = scriptedFetch([ok()]);
    storage.queue(after.fetch).kick();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(after.calls.map((c) => c.ids)).toEqual([['f2', 'f3']]);
    expect(storage.stored()).toEqual([]);
    expect(storage.queue(after.fetch).pending()).toEqual([]);
  });

  it('pages that share the stored queue keep each other’s facts and never send again what one of them delivered', async () => {
    const storage = tab([1, 2].map((n) => ({ route: 'listen' as FactRoute, event: fact(n) })));
    let answer: (response: Response) => void = () => {};
    const slow = scriptedFetch([() => new Response(null, { status: 204 })]);
    const held = vi.fn(
      (path: string, init: RequestInit) =>
        new Promise<Response>((resolve) => {
          answer = resolve;
          void slow.fetch(path, init);
        })
    ) as unknown as typeof globalThis.fetch;
    const first = storage.queue(held);
    const other = scriptedFetch([offline(), ok()]);
    const second = storage.queue(other.fetch);

    first.kick();
    await vi.advanceTimersByTimeAsync(1);
    // The other page queues a fact while the first page's delivery is on its way.
    second.add('listen', fact(3));
    await vi.advanceTimersByTimeAsync(1);
    answer(new Response(null, { status: 204 }));
    await vi.advanceTimersByTimeAsync(1);
    expect(storage.stored()).toEqual(['f3']);
    first.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(slow.calls.map((c) => c.ids)).toEqual([['f1', 'f2']]);
    // Before the first page heard back, the other one could not know; after, only f3 goes.
    expect(other.calls.map((c) => [c.at, c.ids])).toEqual([
      [1, ['f1', 'f2', 'f3']],
      [4001, ['f3']]
    ]);
    expect(storage.stored()).toEqual([]);
    second.leave();
    await vi.advanceTimersByTimeAsync(1);
    expect(other.calls).toHaveLength(2);
  });

  it('a page keeps in memory a fact that full storage refused, and still keeps the other pages’ facts and drops what they delivered', async () => {
    // Storage with room for two facts, as an origin whose storage is full refuses more.
    let text: string | null = JSON.stringify([1, 2].map((n) => ({ route: 'listen', event: fact(n) })));
    const room = text.length;
    const stored = () => (text === null ? [] : (JSON.parse(text) as QueuedFact[]).map((f) => f.event.id));
    const page = (fetch: typeof globalThis.fetch) =>
      new FactQueue({ token: () => 'tok', fetch, read: () => text, write: (t) => (t !== null && t.length > room ? false : ((text = t), true)) });
    const first = scriptedFetch([offline(), ok()]);
    const refused = page(first.fetch);
    refused.add('listen', fact(3));
    expect(stored()).toEqual(['f1', 'f2']);

    // Meanwhile another page delivers what is stored and queues a fact of its own.
    const second = scriptedFetch([ok(), offline()]);
    const other = page(second.fetch);
    other.kick();
    await vi.advanceTimersByTimeAsync(1);
    other.add('listen', fact(4));
    await vi.advanceTimersByTimeAsync(1);
    other.stop();
    expect(stored()).toEqual(['f4']);

    await vi.advanceTimersByTimeAsync(4_000);
    refused.stop();
    expect(first.calls.map((c) => c.ids)).toEqual([
      ['f1', 'f2', 'f3'],
      ['f4', 'f3']
    ]);
    expect(second.calls.map((c) => c.ids)).toEqual([['f1', 'f2'], ['f4']]);
    expect(stored()).toEqual([]);
  });

  it('keep the queue in memory when storage refuses it', async () => {
    let writes = 0;
    const { calls, fetch } = scriptedFetch([offline(), ok()]);
    const queue = new FactQueue({
      token: () => null,
      fetch,
      read: () => null,
      write: () => {
        writes += 1;
        return false;
      }
    });
    queue.add('listen', fact(1));
    queue.add('listen', fact(2));
    expect(queue.pending().map((f) => f.event.id)).toEqual(['f1', 'f2']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls.map((c) => c.ids)).toEqual([['f1'], ['f1', 'f2']]);
    expect(queue.pending()).toEqual([]);
    expect(writes).toBeGreaterThan(0);
  });

  it('leaving the page sends at once what waits, and a returning network ends only a wait for it', async () => {
    const storage = tab();
    const { calls, fetch } = scriptedFetch([offline(), acceptOnly(() => false), ok()]);
    const queue = storage.queue(fetch);
    queue.add('listen', fact(1));
    await vi.advanceTimersByTimeAsync(1000);
    queue.networkBack();
    await vi.advanceTimersByTimeAsync(1000);
    // That one was partly accepted: the network has nothing to do with it.
    queue.networkBack();
    await vi.advanceTimersByTimeAsync(1000);
    queue.leave();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => [c.at, c.init.keepalive])).toEqual([
      [0, true],
      [1000, true],
      [3000, true]
    ]);
    expect(queue.pending()).toEqual([]);
  });

  it('carry the sign-in token, else the guest token', async () => {
    const cases: [Record<string, string>, Record<string, string>, string | null][] = [
      [{ qn_token: 'signed', guest_token: 'guest' }, { auth_token: 'session' }, 'Bearer signed'],
      [{ guest_token: 'guest' }, { auth_token: 'session' }, 'Bearer session'],
      [{ guest_token: 'guest' }, {}, 'Bearer guest'],
      [{ qn_token: '', guest_token: 'guest' }, { auth_token: '' }, 'Bearer guest'],
      [{}, {}, null]
    ];
    for (const [local, session, header] of cases) {
      localStorage.clear();
      sessionStorage.clear();
      for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
      const { calls, fetch } = scriptedFetch([ok()]);
      tab().queue(fetch, factsToken).add('listen', fact(1));
      await vi.advanceTimersByTimeAsync(1);
      expect(new Headers(calls[0].init.headers).get('Authorization'), JSON.stringify([local, session])).toBe(header);
    }
  });

  it('read back only well-formed facts from storage', () => {
    const good = { route: 'listen', event: fact(1) };
    const text = JSON.stringify([
      good,
      good,
      { route: 'elsewhere', event: fact(2) },
      { route: 'listen', event: { ...fact(3), type: 'pause' } },
      { route: 'listen', event: { ...fact(4), at: 'soon' } },
      null
    ]);
    const queue = new FactQueue({ token: () => null, read: () => text, write: () => {} });
    expect(queue.pending()).toEqual([good]);
    expect(new FactQueue({ token: () => null, read: () => '{not json', write: () => {} }).pending()).toEqual([]);
  });
});

/** A player that tells its song events when the test says so. */
function fakePlayer() {
  let listener: ((event: SongEvent) => void) | null = null;
  const track: Track = { id: 't1', title: 't', artist: 'a', coverUrl: null, duration: 100 };
  return {
    observe(fn: (event: SongEvent) => void) {
      listener = fn;
      return () => (listener = null);
    },
    start() {
      listener?.({ type: 'start', track, position: 0, duration: 100 });
    }
  };
}

describe('the page’s stored queue', () => {
  it('outlives the program: the next visit, with a new session, delivers what waits, once', async () => {
    const calls: string[][] = [];
    let online = false;
    vi.stubGlobal(
      'fetch',
      vi.fn((_path: string, init: RequestInit) => {
        calls.push(JSON.parse(String(init.body)).events.map((e: FactEvent) => e.id));
        return Promise.resolve(online ? ok() : offline());
      })
    );
    const player = fakePlayer();
    const stop = startListeningFacts(player);
    player.start();
    player.start();
    await vi.advanceTimersByTimeAsync(1);
    stop();
    const waiting = JSON.parse(localStorage.getItem(QUEUE_KEY) ?? '[]').map((f: QueuedFact) => f.event.id);
    expect(waiting).toHaveLength(2);

    // The program ends and starts again: the tab's session storage is new, the origin's storage stays.
    sessionStorage.clear();
    online = true;
    calls.length = 0;
    const stopNext = startListeningFacts(fakePlayer());
    await vi.advanceTimersByTimeAsync(10_000);
    stopNext();
    expect(calls).toEqual([waiting]);
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull();
    vi.unstubAllGlobals();
  });

  it('takes in, once, the queue an earlier client left in the tab’s session storage', async () => {
    const left = [1, 2].map((n) => ({ route: 'listen', event: fact(n) }));
    sessionStorage.setItem(QUEUE_KEY, JSON.stringify(left));
    localStorage.setItem(QUEUE_KEY, JSON.stringify([{ route: 'listen', event: fact(2) }, { route: 'listen', event: fact(3) }]));
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(offline())));
    const stop = startListeningFacts(fakePlayer());
    await vi.advanceTimersByTimeAsync(1);
    stop();
    expect(sessionStorage.getItem(QUEUE_KEY)).toBeNull();
    expect(JSON.parse(localStorage.getItem(QUEUE_KEY)!).map((f: QueuedFact) => f.event.id)).toEqual(['f2', 'f3', 'f1']);
    vi.unstubAllGlobals();
  });

  it('takes in a full left-over queue with one write, keeping the cap', async () => {
    const left = Array.from({ length: 1_000 }, (_, i) => ({ route: 'listen', event: fact(i + 1) }));
    sessionStorage.setItem(QUEUE_KEY, JSON.stringify(left));
    localStorage.setItem(QUEUE_KEY, JSON.stringify([{ route: 'listen', event: fact(0) }]));
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>(() => {})));
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    const stop = startListeningFacts(fakePlayer());
    stop();
    const ids = JSON.parse(localStorage.getItem(QUEUE_KEY)!).map((f: QueuedFact) => f.event.id);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([1_000, 'f1', 'f1000']);
    // Not a write of the whole queue for each fact taken in: that held up the page's start for seconds.
    expect(writes.mock.calls.filter(([key]) => key === QUEUE_KEY)).toHaveLength(1);
    writes.mockRestore();
    vi.unstubAllGlobals();
  });
});

describe('song feedback', () => {
  it('goes alone with 12 s to answer, and joins the queued facts when it fails', async () => {
    localStorage.setItem('qn_token', 'signed');
    const event = fact(9, 'unplayable');
    const storage = tab();

    const sent = scriptedFetch([ok()]);
    const queue = storage.queue(sent.fetch);
    const taken = sendSongFeedback(event, { token: () => 'signed', queue, fetch: sent.fetch }, true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await taken).toBe(true);
    expect(sent.calls).toHaveLength(1);
    expect(sent.calls[0]).toMatchObject({ path: '/api/events/playback', ids: ['f9'], init: { keepalive: true } });
    expect(new Headers(sent.calls[0].init.headers).get('Authorization')).toBe('Bearer signed');

    const hung = scriptedFetch(['hang', ok()]);
    const later = storage.queue(hung.fetch);
    const failed = sendSongFeedback(event, { token: () => null, queue: later, fetch: hung.fetch });
    await vi.advanceTimersByTimeAsync(12_000);
    expect(await failed).toBe(false);
    expect(hung.calls.map((c) => [c.at - hung.calls[0].at, c.path, c.init.keepalive])).toEqual([
      [0, '/api/events/playback', false],
      [12_000, '/api/events/playback', true]
    ]);
    expect(storage.stored()).toEqual([]);
  });
});

/** Enough of a media element for the player's song events. */
class FakeAudio extends EventTarget {
  paused = true;
  error: { code: number } | null = null;
  currentTime = 0;
  duration = NaN;
  volume = 1;
  src = '';
  play(): Promise<void> {
    this.paused = false;
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
  }
  fire(name: string, currentTime = this.currentTime): void {
    this.currentTime = currentTime;
    this.dispatchEvent(new Event(name));
  }
}

describe('the player’s songs as facts', () => {
  it('start, seek, skip, end and a song that cannot play', () => {
    const tracks: Track[] = ['a', 'b', 'c'].map((id) => ({ id, title: id, artist: 'x', coverUrl: null, duration: 200 }));
    const audio = new FakeAudio();
    const player = new Player();
    player.attach(audio as unknown as HTMLAudioElement);
    const facts: FactEvent[] = [];
    const feedback: FactEvent[] = [];
    const stop = watchListening(player, { fact: (e) => facts.push(e), feedback: (e) => feedback.push(e) }, () => 42);

    player.playQueue(tracks, 0);
    audio.fire('playing');
    audio.fire('timeupdate', 12.3456);
    player.seek(90);
    audio.fire('playing'); // after the seek's wait for data: the same play
    audio.fire('timeupdate', 95);
    player.step(1);
    audio.fire('playing', 0);
    audio.fire('ended', 200);
    // The queue moved on to c, which fails before it plays.
    audio.error = { code: 4 };
    audio.fire('error', 0);
    stop();
    player.playQueue(tracks, 0);
    audio.fire('playing');

    expect(facts.map((f) => [f.type, f.trackId, f.position, f.from, f.duration, f.at])).toEqual([
      ['start', 'a', 0, undefined, 200, 42],
      ['seek', 'a', 90, 12.346, 200, 42],
      ['skip', 'a', 95, undefined, 200, 42],
      ['start', 'b', 0, undefined, 200, 42],
      ['end', 'b', 200, undefined, 200, 42]
    ]);
    const plays = facts.map((f) => f.playId);
    expect(plays[0]).toBe(plays[2]);
    expect(plays[3]).toBe(plays[4]);
    expect(plays[0]).not.toBe(plays[3]);
    expect(new Set(facts.map((f) => f.id)).size).toBe(facts.length);
    expect(feedback.map((f) => [f.type, f.trackId])).toEqual([['unplayable', 'c']]);
    expect(newId()).not.toBe(newId());
  });
});
