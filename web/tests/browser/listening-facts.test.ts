// What a listening client tells the service, in the built client inside the
// fake shell: the facts of a listened song reach the service once, also when
// the service is out of reach for a while and the page is reloaded, or the
// program ends and starts again (a new tab session), meanwhile;
// a song that cannot be played is reported on its own; each visit is reported.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openBrowser, PUBLIC, startSite, TRACKS, type Browser, type Site } from './harness';

let site: Site;
let browser: Browser | null = null;

beforeEach(async () => {
  site = await startSite();
});

afterEach(async () => {
  await browser?.close();
  browser = null;
  await site.close();
});

const LAST = TRACKS[2];
const play = (page: Page, title: string) => page.getByRole('button', { name: new RegExp(title) }).click();
const storedFacts = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('qn-listen-facts') ?? '[]').length as number);
const factAttempts = () => site.api.filter((r) => r.path === '/api/me/listen-events').length;
const takenOf = (trackId: string) => site.facts.taken.filter((t) => t.event.trackId === trackId);

describe('listening facts', () => {
  it('reach the service once, through an offline spell, a reload and a restart', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { context } = browser;
    let page = browser.page;
    await page.goto(`${site.origin}/`);
    await page.evaluate(() => localStorage.setItem('guest_token', 'guest-7f3a'));

    // Online: the last song of the list plays its one second to the end.
    await play(page, LAST.title);
    await expect.poll(() => takenOf(LAST.id).map((t) => t.event.type), { timeout: 15_000 }).toEqual(['start', 'end']);
    const first = takenOf(LAST.id);
    expect(first.every((t) => t.path === '/api/me/listen-events' && t.authorization === 'Bearer guest-7f3a')).toBe(true);
    expect(first[0].event.playId).toBe(first[1].event.playId);
    expect(site.facts.deliveries.every((d) => d.schemaVersion === 2)).toBe(true);

    // The service goes out of reach: the proxy answers offline and the facts wait in the tab.
    site.mode = 'offline';
    const triedBefore = factAttempts();
    await play(page, LAST.title);
    await expect.poll(() => storedFacts(page), { timeout: 15_000 }).toBe(2);
    expect(factAttempts()).toBeGreaterThan(triedBefore);

    // A reload while out of reach keeps them; the new page tries again at once.
    const triedBeforeReload = factAttempts();
    await page.reload();
    await expect.poll(() => factAttempts(), { timeout: 15_000 }).toBeGreaterThan(triedBeforeReload + 1);
    expect(await storedFacts(page)).toBe(2);

    // The program ends and starts again while out of reach: the new page has a
    // session of its own, and still finds the facts and tries them at once.
    const triedBeforeRestart = factAttempts();
    await page.close({ runBeforeUnload: true });
    page = await context.newPage();
    page.on('pageerror', (error) => browser!.errors.push(String(error)));
    await page.goto(`${site.origin}/`);
    expect(await page.evaluate(() => sessionStorage.length)).toBe(0);
    await expect.poll(() => factAttempts(), { timeout: 15_000 }).toBeGreaterThan(triedBeforeRestart + 1);
    expect(await storedFacts(page)).toBe(2);

    // Back in reach: the waiting facts go, once.
    site.mode = 'online';
    await expect.poll(() => storedFacts(page), { timeout: 30_000 }).toBe(0);
    const all = takenOf(LAST.id);
    expect(all.map((t) => t.event.type)).toEqual(['start', 'end', 'start', 'end']);
    expect(new Set(site.facts.taken.map((t) => t.event.id)).size).toBe(site.facts.taken.length);
    expect(all[2].event.playId).not.toBe(all[0].event.playId);
    expect(browser.errors).toEqual([]);

    // Each page load is a visit: the first one's start came through; the second
    // one's start met the offline spell and was let go, its end is sent as it is left.
    const starts = site.facts.visits.filter((v) => v.stage === 'start');
    expect(starts).toHaveLength(1);
    await page.reload();
    await expect.poll(() => site.facts.visits.filter((v) => v.stage === 'end').length, { timeout: 10_000 }).toBe(1);
    const ended = site.facts.visits.find((v) => v.stage === 'end')!;
    expect(ended.visitId).not.toBe(starts[0].visitId);
    expect(ended).toMatchObject({ endedAt: expect.any(Number), durationMs: expect.any(Number), startedAt: expect.any(Number) });
    expect(Number(ended.durationMs)).toBeGreaterThan(0);
    const sessionReport = site.api.find((r) => r.path === '/api/me/session')!;
    expect(sessionReport.headers['content-type']).toBe('application/json');
    expect(sessionReport.headers['cache-control']).toBe('no-cache');
  });

  it('report a song that cannot be played as feedback of its own', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page, context } = browser;
    await context.route(`${PUBLIC}/api/tracks/${TRACKS[1].id}/stream`, (route) => route.fulfill({ status: 404, body: '' }));
    await page.goto(`${site.origin}/`);
    await play(page, TRACKS[1].title);
    await expect.poll(() => site.facts.deliveries.filter((d) => d.path === '/api/events/playback'), { timeout: 15_000 }).toEqual([
      { path: '/api/events/playback', schemaVersion: 2, count: 1 }
    ]);
    expect(takenOf(TRACKS[1].id).map((t) => [t.path, t.event.type, t.authorization])).toEqual([
      ['/api/events/playback', 'unplayable', undefined]
    ]);
    expect(browser.errors).toEqual([]);
  });
});
