import { describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '$lib/config';
import { linkToPath } from '$lib/links/link-path';
import { routeLink, type Navigator } from '$lib/links/route-link';

vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const HOSTS = ['qn.varnolt.example', 'www.qn.varnolt.example'];

/**
 * The desktop program hands the page only links that begin "qnvarnolt:",
 * as its URL parser writes them back: scheme in lower case, dot segments
 * resolved, tabs and newlines gone, at most 8192 bytes. The app-scheme cases
 * below are in that form (the mobile shell's scheme and web addresses come
 * from the mobile shell as they were opened).
 */
function asDelivered(link: string): void {
  if (!link.startsWith('qnvarnolt:')) return;
  expect(link.length).toBeLessThanOrEqual(8192);
  expect(new URL(link).href).toBe(link);
}

describe('linkToPath', () => {
  it.each([
    // the app's schemes: the host becomes the first segment
    ['qnvarnolt://track/42', '/track/42'],
    ['qnvarnolt:///track/42', '/track/42'],
    ['qnvarnolt://TRACK/42', '/TRACK/42'],
    ['qnvarnolt:track/42', '/track/42'],
    ['Com.Varnolt.QN:track/42', '/track/42'],
    ['com.varnolt.qn://track/42', '/track/42'],
    ['COM.VARNOLT.QN://track/42', '/track/42'],
    ['qnvarnolt:', '/'],
    ['qnvarnolt://', '/'],
    ['qnvarnolt://settings', '/settings'],
    ['qnvarnolt://track/42?t=30#c', '/track/42?t=30#c'],
    // runs of slashes in the path only
    ['qnvarnolt://u//ann///likes?next=//a//b#//x', '/u/ann/likes?next=//a//b#//x'],
    // the service's site, with or without www
    ['https://qn.varnolt.example/track/42?t=1#x', '/track/42?t=1#x'],
    ['https://WWW.QN.varnolt.example//u//ann', '/u/ann'],
    ['https://qn.varnolt.example', '/'],
    ['https://user@qn.varnolt.example:443/x', '/x'],
    // text that is no more than it looks
    ['qnvarnolt://tag/%E0%B9%80%E0%B8%9E%E0%B8%A5%E0%B8%87', '/tag/%E0%B9%80%E0%B8%9E%E0%B8%A5%E0%B8%87'],
    ['com.varnolt.qn://tag/เพลง', '/tag/เพลง'],
    ['qnvarnolt://search?q=a%2Fb%5C..', '/search?q=a%2Fb%5C..'],
    ['qnvarnolt://v/a..b/.c', '/v/a..b/.c'],
    // a first segment that only begins like a refused one
    ['qnvarnolt://authors/1', '/authors/1'],
    ['qnvarnolt://apis', '/apis'],
    // what the program makes of dot segments: the host stays the first segment
    ['qnvarnolt://x/auth/callback', '/x/auth/callback'],
    ['qnvarnolt://x//auth', '/x/auth'],
    ['qnvarnolt://x', '/x'],
    ['https://qn.varnolt.example/api-docs', '/api-docs']
  ])('%s gives %s', (link, path) => {
    asDelivered(link);
    expect(linkToPath(link, HOSTS)).toBe(path);
  });

  it.each([
    // the sign-in callback and the service's API, in any case
    'qnvarnolt://auth/callback?code=1&state=2',
    'qnvarnolt://AUTH',
    'qnvarnolt://auth?x',
    'qnvarnolt://auth#x',
    'qnvarnolt:///api/users/1',
    'qnvarnolt://Api/',
    'https://qn.varnolt.example/api/tracks',
    'https://qn.varnolt.example//auth/callback',
    'https://qn.varnolt.example/x/../api/tracks',
    // other schemes and hosts
    'http://qn.varnolt.example/track/1',
    'https://evil.example/track/1',
    'https://qn.varnolt.example.evil.example/track/1',
    'https://wwwqn.varnolt.example/track/1',
    'https://www.www.qn.varnolt.example/track/1',
    'qnvarnolt',
    'qnvarnolt//track/1',
    'qn://localhost/settings',
    'javascript:alert(1)',
    'track/1',
    '/settings',
    '',
    // paths that another reader would take for another path
    'com.varnolt.qn://x/..',
    'com.varnolt.qn://x/../auth/callback',
    'com.varnolt.qn://x/./settings',
    'com.varnolt.qn://x/%2e%2E/api/users',
    'com.varnolt.qn://x/.%2e/settings',
    'qnvarnolt://%2e%2e',
    'qnvarnolt://x%2F..%2Fapi',
    'qnvarnolt://x%2fy',
    'qnvarnolt://x%5C..%5Capi',
    'com.varnolt.qn://x\\..\\api',
    'qnvarnolt:/\\evil.example/x',
    'qnvarnolt://%61pi/users',
    'qnvarnolt://%41uth/callback',
    'com.varnolt.qn://a\tpi/users',
    'com.varnolt.qn://x\n',
    'qnvarnolt://x%00y',
    'qnvarnolt://x%0a',
    'qnvarnolt://x%7Fy',
    // broken percent-encoding, and links longer than the program takes
    'qnvarnolt://x%zz',
    'qnvarnolt://x%E0%B9',
    'qnvarnolt://x%',
    'com.varnolt.qn://' + 'a'.repeat(8200)
  ])('refuses %j', (link) => {
    asDelivered(link);
    expect(linkToPath(link, HOSTS)).toBeNull();
  });

  it('knows the configured service host', () => {
    const host = new URL(SERVICE_ORIGIN).host;
    expect(linkToPath(`https://${host}/track/1`)).toBe('/track/1');
    expect(linkToPath(`https://www.${host}/track/1`)).toBe('/track/1');
  });
});

describe('routeLink', () => {
  function fakeNavigator(here: string, rejects = false) {
    const calls: string[] = [];
    const nav: Navigator = {
      here: () => here,
      goto: async (path) => {
        calls.push(`goto ${path}`);
        if (rejects) throw new Error('router refused');
      },
      load: (path) => void calls.push(`load ${path}`)
    };
    return { nav, calls };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    ['a routable link', 'qnvarnolt://track/7?t=3', '/', false, ['goto /track/7?t=3']],
    ['the page already shown', 'qnvarnolt://track/7?t=3', '/track/7?t=3', false, []],
    ['the same path with another query', 'qnvarnolt://track/7', '/track/7?t=3', false, ['goto /track/7']],
    ['a refused link', 'qnvarnolt://auth/callback?code=1', '/', false, []],
    ['an empty link', '', '/', false, []],
    ['a router that refuses', 'qnvarnolt://settings', '/', true, ['goto /settings', 'load /settings']]
  ])('%s', async (_name, link, here, rejects, expected) => {
    const { nav, calls } = fakeNavigator(here, rejects);
    routeLink(link, nav);
    await settle();
    expect(calls).toEqual(expected);
  });
});
