import { describe, expect, it } from 'vitest';
import { buildNowPlaying, EMPTY_REPORT, presenceStep, type LastReport, type PresenceInput, type PresenceItem } from '$lib/desktop/presence';

const ORIGIN = 'https://qn.varnolt.example';
const T0 = 1_760_000_000_000;

const track = { id: 't42', title: 'ทะเลสีคราม', creatorNickname: 'Ploy', coverUrl: '/api/covers/t42.jpg' };
const next = { id: 't43', title: 'Next', creatorNickname: 'Ploy', coverUrl: null };

function input(over: Partial<PresenceInput> = {}): PresenceInput {
  return { item: track, playing: true, started: true, position: 10, duration: 183.4, sharing: true, ...over };
}

/** An input with an item, as buildNowPlaying takes it. */
function loaded(over: Partial<PresenceInput> & { item?: PresenceItem } = {}): PresenceInput & { item: PresenceItem } {
  return { ...input(over), item: over.item ?? track };
}

/** Runs steps in order; each is [ms since T0, input]; returns what went out. */
function run(steps: [number, PresenceInput][]): string[] {
  let last: LastReport = EMPTY_REPORT;
  const sent: string[] = [];
  for (const [at, step] of steps) {
    const result = presenceStep(last, step, T0 + at, ORIGIN);
    last = result.last;
    if (result.action.kind === 'clear') sent.push('clear');
    if (result.action.kind === 'set') sent.push(`set ${result.last.key}`);
  }
  return sent;
}

describe('when the page reports', () => {
  it.each<[string, [number, PresenceInput][], string[]]>([
    ['first step with an item', [[0, input()]], ['set t42|playing|183|true']],
    [
      'steady playback sends nothing more',
      [
        [0, input({ position: 10 })],
        [1000, input({ position: 11 })],
        [60_000, input({ position: 70.2 })]
      ],
      ['set t42|playing|183|true']
    ],
    [
      'a seek of 10 s sends, a seek of 1 s does not',
      [
        [0, input({ position: 10 })],
        [500, input({ position: 11.5 })],
        [1000, input({ position: 21 })]
      ],
      ['set t42|playing|183|true', 'set t42|playing|183|true']
    ],
    [
      'a stall of 3 s while playing sends once',
      [
        [0, input({ position: 10 })],
        [3000, input({ position: 10 })],
        [4000, input({ position: 11 })]
      ],
      ['set t42|playing|183|true', 'set t42|playing|183|true']
    ],
    [
      'pause sends, position changes while paused do not',
      [
        [0, input()],
        [100, input({ playing: false })],
        [20_000, input({ playing: false, position: 40 })]
      ],
      ['set t42|playing|183|true', 'set t42|paused|183|true']
    ],
    [
      'the audio reporting a length changes the key',
      [
        [0, input({ duration: 0 })],
        [200, input({ duration: 183.4 })],
        [300, input({ duration: 183.2 })]
      ],
      ['set t42|playing|0|true', 'set t42|playing|183|true']
    ],
    [
      'a title change under the same id sends nothing',
      [
        [0, input()],
        [100, input({ item: { ...track, title: 'other' } })]
      ],
      ['set t42|playing|183|true']
    ],
    [
      'losing the item after a report clears once',
      [
        [0, input()],
        [100, input({ item: null })],
        [200, input({ item: null })]
      ],
      ['set t42|playing|183|true', 'clear']
    ],
    ['losing the item before any report clears nothing', [[0, input({ item: null })]], []],
    [
      'a new song is reported once the element plays it, not while its start waits for data',
      [
        [0, input()],
        [100, input({ item: next, started: false, position: 0 })],
        [1800, input({ item: next, started: false, position: 0 })],
        // A slow start: reported at once, the start time would have to move on here.
        [2700, input({ item: next, started: true, position: 0.02 })],
        [3700, input({ item: next, position: 1.02 })]
      ],
      ['set t42|playing|183|true', 'set t43|playing|183|true']
    ],
    [
      'a start the element refuses is reported paused at once',
      [
        [0, input({ item: next, started: false, position: 0 })],
        [50, input({ item: next, started: false, playing: false, position: 0 })]
      ],
      ['set t43|paused|183|true']
    ],
    [
      'sharing off sends at once',
      [
        [0, input()],
        [100, input({ sharing: false })]
      ],
      ['set t42|playing|183|true', 'set t42|playing|183|false']
    ],
    ['a private item is never shared', [[0, input({ item: { ...track, visibility: 'private' } })]], ['set t42|playing|183|false']]
  ])('%s', (_name, steps, sent) => {
    expect(run(steps)).toEqual(sent);
  });
});

describe('the record', () => {
  it('carries times, fallbacks and the share link', () => {
    const { action } = presenceStep(EMPTY_REPORT, input({ position: 10.25 }), T0, ORIGIN);
    expect(action).toEqual({
      kind: 'set',
      record: {
        title: 'ทะเลสีคราม',
        artist: 'Ploy',
        coverUrl: `${ORIGIN}/api/covers/t42.jpg`,
        trackUrl: `${ORIGIN}/track/t42`,
        startedAt: T0 - 10_250,
        endsAt: T0 - 10_250 + 183_400,
        paused: false,
        share: true,
        position: 10.25,
        duration: 183.4
      }
    });
    // Fields in the order the program's reader documents.
    if (action.kind === 'set') {
      expect(Object.keys(action.record)).toEqual(['title', 'artist', 'coverUrl', 'trackUrl', 'startedAt', 'endsAt', 'paused', 'share', 'position', 'duration']);
    }
  });

  it.each([
    ['empty title and artists', { id: 'a b/c', title: '', creatorNickname: '', artist: '', creatorUsername: '' }, { title: 'QN VARNOLT', artist: 'QN Artist', trackUrl: `${ORIGIN}/track/a%20b%2Fc` }],
    ['artist before username', { id: 'x', artist: 'Band', creatorUsername: 'user' }, { title: 'QN VARNOLT', artist: 'Band' }],
    ['username last', { id: 'x', title: 'T', creatorUsername: 'user' }, { artist: 'user' }],
    ['https cover elsewhere', { id: 'x', coverUrl: 'https://cdn.example.org/c.jpg' }, { coverUrl: 'https://cdn.example.org/c.jpg' }],
    ['http cover', { id: 'x', coverUrl: 'http://cdn.example.org/c.jpg' }, { coverUrl: null }],
    ['data cover', { id: 'x', coverUrl: 'data:image/png;base64,AA' }, { coverUrl: null }],
    ['unparsable cover', { id: 'x', coverUrl: 'https://[' }, { coverUrl: null }],
    ['private item', { id: 'x', visibility: 'private', coverUrl: '/c.jpg' }, { share: false, trackUrl: null, coverUrl: `${ORIGIN}/c.jpg` }]
  ])('%s', (_name, item, expected) => {
    const record = buildNowPlaying(loaded({ item }), T0, ORIGIN);
    expect(record).toMatchObject(expected);
  });

  it('leaves the times out while paused and the end out while the length is unknown', () => {
    expect(buildNowPlaying(loaded({ playing: false, position: 42.5 }), T0, ORIGIN)).toMatchObject({
      startedAt: null,
      endsAt: null,
      paused: true,
      position: 42.5
    });
    expect(buildNowPlaying(loaded({ duration: 0 }), T0, ORIGIN)).toMatchObject({ startedAt: T0, endsAt: null, duration: 0 });
  });

  it('of a new song starts where the element began to play it', () => {
    let { last } = presenceStep(EMPTY_REPORT, input(), T0, ORIGIN);
    ({ last } = presenceStep(last, input({ item: next, started: false, position: 0 }), T0 + 100, ORIGIN));
    const { action } = presenceStep(last, input({ item: next, position: 0.05 }), T0 + 1800, ORIGIN);
    expect(action).toMatchObject({ kind: 'set', record: { title: 'Next', startedAt: T0 + 1750, position: 0.05 } });
  });

  it('rounds the start time halves upward', () => {
    const { last } = presenceStep(EMPTY_REPORT, input({ position: 1.0005 }), T0, ORIGIN);
    expect(last.startedAt).toBe(T0 - 1000);
  });
});
