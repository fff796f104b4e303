// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialIntroView, IntroController, pollEnds, type IntroView } from '$lib/desktop/intro-controller';

describe('poll end', () => {
  it.each([
    [1000, 5, false],
    [1100, 1, false],
    [1100, 2, true],
    [3000, 0, false],
    [4499, 1, false],
    [4500, 0, true]
  ])('at %i ms with %i quiet polls: %s', (elapsed, idle, ends) => {
    expect(pollEnds(elapsed, idle)).toBe(ends);
  });
});

describe('launch intro', () => {
  let view: IntroView;
  let busy: number;
  let complete: boolean;
  let played: boolean;
  let bootRemovedAt: number | null;
  let unmount: () => void;
  let start: number;
  let user: { name: string; avatar: string | null } | null;

  function mount() {
    view = initialIntroView();
    start = Date.now();
    const intro = new IntroController(view, {
      busy: () => busy,
      complete: () => complete,
      now: () => Date.now(),
      thai: () => false,
      user: () => user,
      takePlayed: () => {
        const was = played;
        played = true;
        return was;
      },
      removeBoot: () => (bootRemovedAt = Date.now() - start),
      window
    });
    unmount = intro.mount();
    return intro;
  }

  /** The time from mount at which the overlay started leaving and was gone. */
  async function exitTimes(): Promise<{ leaving: number | null; gone: number | null }> {
    const out = { leaving: null as number | null, gone: null as number | null };
    for (let t = 0; t <= 6000; t += 10) {
      if (out.leaving === null && view.leaving) out.leaving = Date.now() - start;
      if (out.gone === null && view.mode === null) out.gone = Date.now() - start;
      await vi.advanceTimersByTimeAsync(10);
    }
    return out;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    busy = 0;
    complete = true;
    played = false;
    bootRemovedAt = null;
    user = { name: ' mira ', avatar: null };
  });

  afterEach(() => {
    unmount();
    vi.useRealTimers();
  });

  it.each<[string, () => void, number]>([
    ['quiet page: the first poll at or after 1100 ms', () => {}, 1100],
    ['requests in flight until 2 s', () => ((busy = 1), setTimeout(() => (busy = 0), 2000)), 2100],
    ['a request that never answers', () => (busy = 1), 4500],
    ['document still loading until 1.5 s', () => ((complete = false), setTimeout(() => (complete = true), 1500)), 1600]
  ])('%s', async (_name, arrange, leavesAt) => {
    arrange();
    mount();
    expect(view).toMatchObject({ mode: 'launch', name: 'mira', thai: false });
    const { leaving, gone } = await exitTimes();
    expect(leaving).toBe(leavesAt);
    expect(gone).toBe(leavesAt + 420);
    expect(bootRemovedAt).not.toBeNull();
    expect(bootRemovedAt!).toBeLessThan(100);
  });

  it('a reload in the same window shows nothing and still removes the boot screen', async () => {
    played = true;
    mount();
    expect(view.mode).toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    expect(bootRemovedAt).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(view.leaving).toBe(false);
  });

  it('a key press leaves at once; a second one changes nothing', async () => {
    mount();
    await vi.advanceTimersByTimeAsync(300);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(view.leaving).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await vi.advanceTimersByTimeAsync(120);
    expect(view.mode).toBeNull();
  });

  it('the welcome card lasts 2600 ms, survives the poll and comes back during its exit', async () => {
    busy = 1;
    mount();
    await vi.advanceTimersByTimeAsync(500);
    user = { name: 'ploy', avatar: 'https://cdn.example.org/p.jpg' };
    window.dispatchEvent(new Event('qn:desktop-welcome'));
    expect(view).toMatchObject({ mode: 'welcome', leaving: false, name: 'ploy', avatar: 'https://cdn.example.org/p.jpg' });
    // The poll ends at 4500 ms without closing the card; its own timer does at 3100.
    await vi.advanceTimersByTimeAsync(2599);
    expect(view.leaving).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(view.leaving).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    window.dispatchEvent(new Event('qn:desktop-welcome'));
    expect(view).toMatchObject({ mode: 'welcome', leaving: false });
    await vi.advanceTimersByTimeAsync(2599);
    expect(view.mode).toBe('welcome');
    await vi.advanceTimersByTimeAsync(421);
    expect(view.mode).toBeNull();
  });

  it('stops its poll and timers at unmount', async () => {
    mount();
    window.dispatchEvent(new Event('qn:desktop-welcome'));
    unmount();
    unmount = () => {};
    await vi.advanceTimersByTimeAsync(10_000);
    expect(view).toMatchObject({ mode: 'welcome', leaving: false });
    expect(vi.getTimerCount()).toBe(0);
  });
});
