// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { serviceOrigin } from '../../config/origins.js';
import { userFrom } from '$lib/account.svelte';

describe('service origin setting', () => {
  it.each([
    [undefined, 'https://qn.varnolt.example'],
    ['  ', 'https://qn.varnolt.example'],
    ['https://api.example.org', 'https://api.example.org'],
    ['https://127.0.0.1:8443', 'https://127.0.0.1:8443']
  ])('%j gives %s', (value, origin) => {
    expect(serviceOrigin({ PUBLIC_QN_SERVICE_ORIGIN: value })).toBe(origin);
  });

  it.each(['http://api.example.org', 'https://api.example.org/', 'https://api.example.org/v1', 'api.example.org'])(
    'refuses %s',
    (value) => {
      expect(() => serviceOrigin({ PUBLIC_QN_SERVICE_ORIGIN: value })).toThrow(/PUBLIC_QN_SERVICE_ORIGIN/);
    }
  );
});

describe('signed-in user', () => {
  it.each([
    ['token and full record', 'tok', { uid: 'u1', username: ' ann ', avatarUrl: 'https://x/a.png' }, { id: 'u1', name: 'ann', avatar: 'https://x/a.png' }],
    ['id under userId, picture under photoURL', 'tok', { userId: 'u2', username: 'bo', photoURL: 'https://x/b.png' }, { id: 'u2', name: 'bo', avatar: 'https://x/b.png' }],
    ['a numeric id, as the service gives it', 'tok', { uid: 7, id: 7, username: 'cy', avatarUrl: null }, { id: '7', name: 'cy', avatar: null }],
    ['no token', null, { uid: 'u1', username: 'ann' }, null],
    ['a guest', 'tok', { uid: 'guest', username: 'guest' }, null],
    ['no username', 'tok', { id: 'u3', username: '  ' }, null]
  ])('%s', (_name, token, record, user) => {
    expect(userFrom(token, record)).toEqual(user);
  });
});
