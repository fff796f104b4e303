// Listening while moving around inside the desktop program: the ends of the
// queue, deep links, the search shortcut and unknown paths all keep the one
// document, so the music, the queue and the desktop components carry on.
import { mkdirSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openBrowser, seen, sendLink, songs, startSite, TRACKS, type Browser, type Site } from './harness';

const SHOTS = new URL('../../test-results/', import.meta.url);
mkdirSync(SHOTS, { recursive: true });
const shot = (name: string) => new URL(name, SHOTS).pathname;

let site: Site;
let browser: Browser | null = null;

beforeEach(async () => {
  songs.seconds = 120;
  site = await startSite();
});

afterEach(async () => {
  songs.seconds = 1;
  await browser?.close();
  browser = null;
  await site.close();
});

type Call = [string, any];
const calls = async (b: Browser, name: string): Promise<Call[]> => (await seen(b.page)).ipc.filter(([cmd]) => cmd === name) as Call[];

/** Marks the document, so a later load (which starts a fresh window) shows. */
const markDocument = (b: Browser) => b.page.evaluate(() => ((window as any).__sameDocument = true));
const sameDocument = (b: Browser) => b.page.evaluate(() => (window as any).__sameDocument === true);
const audible = (b: Browser) => b.page.evaluate(() => !document.querySelector('audio')!.paused);
const playingSrc = (b: Browser) => b.page.evaluate(() => document.querySelector('audio')!.src);

describe('moving around while music plays', () => {
  it('keeps playing at the end of the queue, on track links, search and unknown paths', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.waitForFunction(() => (window as any).__qnSeen?.intro === true && !document.querySelector('.desktop-intro'), null, {
      timeout: 8000
    });
    await markDocument(browser);

    // The last song of the queue, then Next: it plays on and the page says so.
    await page.getByRole('button', { name: new RegExp(TRACKS[2].title) }).click();
    await expect.poll(() => audible(browser!)).toBe(true);
    await page.getByRole('button', { name: 'เพลงถัดไป' }).click();
    await page.waitForTimeout(300);
    expect(await audible(browser)).toBe(true);
    await page.getByRole('button', { name: 'หยุดชั่วคราว' }).waitFor();
    // The report may come a moment after the button changes.
    await expect.poll(async () => (await calls(browser!, 'presence_set')).map(([, a]) => a.nowPlaying.paused).at(-1)).toBe(false);
    // A newer bundle waits and the window is hidden: with music playing the
    // page does not even ask (the check is decided as the event is handled).
    await page.evaluate(() => ((window as any).__qnAnswers = { web_status: { version: '1', updated: false, next: '2', hidden: true } }));
    await page.evaluate(() => window.dispatchEvent(new Event('qn:desktop-web-update')));
    expect(await calls(browser, 'web_status')).toHaveLength(1);
    expect(await sameDocument(browser)).toBe(true);

    // A track link opens the track's page inside the client.
    await sendLink(page, 'qnvarnolt://track/t2');
    await page.waitForURL(/\/track\/t2$/);
    await page.getByRole('heading', { name: TRACKS[1].title }).waitFor();
    await page.getByText(TRACKS[1].artist).first().waitFor();
    await page.screenshot({ path: shot('track-page.png') });

    // Ctrl+F there has no field to focus: the search page opens, its field takes the keys.
    await page.locator('main h1').click();
    await page.keyboard.press('Control+f');
    await page.waitForURL(/\/search$/);
    const field = page.locator('.search-field input');
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('late train');
    await expect.poll(() => page.locator('main ol li').count()).toBe(1);
    await page.getByRole('button', { name: new RegExp(TRACKS[1].title) }).waitFor();
    // Ctrl+K on the search page goes to its field.
    await page.locator('main h1').click();
    await page.keyboard.press('Control+k');
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.screenshot({ path: shot('search-page.png') });

    // A link to a song the service does not have, and to no page at all.
    await sendLink(page, 'qnvarnolt://track/gone');
    await page.getByRole('heading', { name: 'ไม่พบเพลงนี้' }).waitFor();
    await sendLink(page, 'qnvarnolt://nowhere/at/all');
    await page.waitForURL(/\/nowhere\/at\/all$/);
    await page.getByRole('heading', { name: 'ไม่พบหน้านี้' }).waitFor();
    await page.locator('footer audio').waitFor({ state: 'attached' });
    await page.screenshot({ path: shot('not-found-page.png') });
    await page.locator('main').getByRole('link', { name: 'กลับหน้าแรก' }).click();
    await page.waitForURL(`${site.origin}/`);

    // One document all along: the song played on, and the program heard web_ready once.
    expect(await sameDocument(browser)).toBe(true);
    expect(await audible(browser)).toBe(true);
    expect(await playingSrc(browser)).toMatch(/\/api\/tracks\/t3\/stream$/);
    expect(await calls(browser, 'web_ready')).toHaveLength(1);
    expect(browser.errors).toEqual([]);

    // Paused, the same newer bundle is taken at once.
    await page.getByRole('button', { name: 'หยุดชั่วคราว' }).click();
    // The element's pause event has reached the player once the footer offers Play.
    await page.locator('footer').getByRole('button', { name: 'เล่น', exact: true }).waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('qn:desktop-web-update')));
    await page.waitForFunction(() => (window as any).__sameDocument !== true, null, { timeout: 10_000 });
  });

  it('plays a song from its page, and says so when the service cannot be asked', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/track/t1`);
    await page.getByRole('heading', { name: TRACKS[0].title }).waitFor();
    await page.waitForFunction(() => !document.querySelector('.desktop-intro'), null, { timeout: 8000 });
    await page.locator('main').getByRole('button', { name: 'เล่น' }).click();
    await expect.poll(() => audible(browser!)).toBe(true);
    expect(await playingSrc(browser)).toMatch(/\/api\/tracks\/t1\/stream$/);
    await page.locator('main').getByRole('button', { name: 'หยุดชั่วคราว' }).click();
    await expect.poll(() => audible(browser!)).toBe(false);

    site.mode = 'offline';
    await markDocument(browser);
    await sendLink(page, 'qnvarnolt://track/t3');
    await page.getByText('โหลดเพลงนี้ไม่สำเร็จ').waitFor();
    site.mode = 'online';
    await page.getByRole('button', { name: 'ลองใหม่' }).click();
    await page.getByRole('heading', { name: TRACKS[2].title }).waitFor();
    expect(await sameDocument(browser)).toBe(true);
    expect(browser.errors).toEqual([]);
  });
});
