// The desktop components in the built client, with the fake shell's IPC
// object: what the page calls at mount, the intro, the update bar, the
// offline notice, keys, what it reports as playing, and the settings group.
import { mkdirSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openBrowser, PUBLIC, seen, startSite, TRACKS, type Browser, type Site } from './harness';

const SHOTS = new URL('../../test-results/', import.meta.url);
mkdirSync(SHOTS, { recursive: true });
const shot = (name: string) => new URL(name, SHOTS).pathname;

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

const INFO = {
  version: '0.2.5',
  installId: 'abc',
  firstRun: false,
  updatedFrom: null,
  how: 'icon',
  reported: false,
  autostart: false,
  closeToTray: true
};

type Call = [string, unknown];
const calls = async (b: Browser, name?: string): Promise<Call[]> =>
  (await seen(b.page)).ipc.filter(([cmd]) => name === undefined || cmd === name) as Call[];

const program = (b: Browser, name: string, detail?: unknown) =>
  b.page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n as string, { detail: d })), [name, detail]);

/** Waits until this load's launch overlay has shown and gone, so clicks reach the page and pictures show it. */
const introGone = (b: Browser) =>
  b.page.waitForFunction(
    () => (window as any).__qnSeen?.intro === true && !document.querySelector('.desktop-intro'),
    null,
    { timeout: 8000 }
  );

/** How long this load's launch overlay stood, in ms. */
const introStay = (b: Browser) => b.page.evaluate(() => (window as any).__qnSeen.introGone - (window as any).__qnSeen.introShown);

describe('desktop components', () => {
  it('mount in order, confirm the bundle once per load and hand over through the intro', async () => {
    browser = await openBrowser(site, { desktop: true, answers: { desktop_info: INFO, desktop_mark_active: true } });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.locator('.desktop-intro .di-mark').waitFor();
    // The overlay is already styled from the page head when it first renders.
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.desktop-intro')!).position)).toBe('fixed');
    await page.screenshot({ path: shot('desktop-intro.png') });
    await introGone(browser);
    // Every request answered at once: the quiet exit starts at the first idle
    // poll from 1100 ms and takes 420 ms, well before the 4500 ms cap.
    expect(await introStay(browser)).toBeGreaterThanOrEqual(1100 + 420 - 50);
    expect(await introStay(browser)).toBeLessThan(4500);

    const first = (await calls(browser)).map(([cmd]) => cmd).filter((c) => c !== 'take_links');
    expect(first.slice(0, 5)).toEqual(['desktop_language', 'desktop_info', 'update_ready', 'web_ready', 'web_status']);
    expect(first.filter((c) => c === 'web_ready')).toHaveLength(1);
    expect(await calls(browser, 'desktop_language')).toEqual([['desktop_language', { language: 'th' }]]);
    await expect.poll(async () => (await calls(browser!, 'desktop_reported')).length).toBe(1);
    expect((await calls(browser, 'desktop_mark_active'))[0][1]).toMatchObject({ day: expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/) });
    // The intro's and the shell's style sheets came inline; none was fetched.
    const sheets = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .map((e) => e.name)
        .filter((n) => n.endsWith('.css'))
    );
    expect(sheets).toEqual([]);

    // A reload in the same window: no overlay, web_ready again.
    await page.reload();
    await page.getByText(TRACKS[0].title).waitFor();
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-boot'), null, { timeout: 3000 });
    expect(await page.locator('.desktop-intro').count()).toBe(0);
    expect(await calls(browser, 'web_ready')).toHaveLength(1);
    expect(browser.errors).toEqual([]);
  });

  it('leaves at once on a key press and shows the welcome card in English', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.addInitScript(() => {
      localStorage.setItem('qn-language', 'en');
      localStorage.setItem('qn_token', 'tok');
      localStorage.setItem('qn_session', JSON.stringify({ uid: 'u1', username: 'mira' }));
    });
    site.mode = 'hang';
    await page.goto(`${site.origin}/`);
    await page.getByRole('heading', { name: /Welcome back\s*mira/ }).waitFor();
    await page.keyboard.press('Escape');
    await introGone(browser);

    await page.evaluate(() => window.dispatchEvent(new Event('qn:desktop-welcome')));
    await page.locator('.desktop-intro.welcome').getByText('You’re in').waitFor();
    await page.getByText('Your likes, playlists and chats are all here.').waitFor();
    await page.waitForTimeout(1100);
    await page.screenshot({ path: shot('desktop-welcome.png') });
    // The card may still be moving on a busy machine; a click on it leaves all the same.
    await page.locator('.desktop-intro').click({ force: true });
    await introGone(browser);
    expect(browser.errors).toEqual([]);
  });

  it('stays until the cap while a request never answers', async () => {
    browser = await openBrowser(site, { desktop: true });
    site.mode = 'hang';
    await browser.page.goto(`${site.origin}/`);
    await introGone(browser);
    expect(await introStay(browser)).toBeGreaterThanOrEqual(4500 + 420 - 50);
  });

  it('stands still when the system asks for reduced motion', async () => {
    browser = await openBrowser(site, { desktop: true, answers: { update_ready: { version: '0.3.0', notes: null } } });
    const { page } = browser;
    await page.emulateMedia({ reducedMotion: 'reduce' });
    site.mode = 'hang';
    await page.goto(`${site.origin}/`);
    await page.locator('.desktop-intro .di-line').waitFor();
    const looks = await page.evaluate(() => {
      const line = document.querySelector('.di-line')!;
      const bar = getComputedStyle(line, '::after');
      return {
        animations: [...document.querySelectorAll('.desktop-intro, .desktop-intro *, .desktop-update')].map((el) => getComputedStyle(el).animationName),
        bar: [bar.animationName, bar.width === getComputedStyle(line).width]
      };
    });
    expect(new Set(looks.animations)).toEqual(new Set(['none']));
    expect(looks.bar).toEqual(['none', true]);
  });

  it('shows the update bar, hides it for later, brings it back and restarts', async () => {
    browser = await openBrowser(site, {
      desktop: true,
      answers: { update_ready: { version: '0.3.0', notes: 'notes' }, update_install: { error: 'No update is ready' } }
    });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await introGone(browser);
    const bar = page.locator('.desktop-update');
    await bar.getByText('อัปเดตใหม่พร้อมแล้ว').waitFor();
    await bar.getByText('QN VARNOLT 0.3.0').waitFor();
    expect(await bar.getAttribute('aria-live')).toBe('polite');
    expect(await bar.evaluate((el) => [getComputedStyle(el).left, getComputedStyle(el).bottom])).toEqual(['24px', '112px']);
    await page.screenshot({ path: shot('desktop-update-bar.png') });

    await bar.getByRole('button', { name: 'ไว้ทีหลัง' }).click();
    await bar.waitFor({ state: 'detached' });
    await program(browser, 'qn:desktop-update', { notes: null, reason: null, stage: 'ready', version: '0.3.1' });
    await bar.getByText('QN VARNOLT 0.3.1').waitFor();

    // A refused install gives the button back.
    await bar.getByRole('button', { name: 'รีสตาร์ทเพื่ออัปเดต' }).click();
    await bar.getByRole('button', { name: 'รีสตาร์ทเพื่ออัปเดต' }).waitFor();
    expect(await calls(browser, 'update_install')).toHaveLength(1);

    await page.evaluate(() => ((window as any).__qnAnswers = { update_install: null }));
    await bar.getByRole('button', { name: 'รีสตาร์ทเพื่ออัปเดต' }).click();
    const installing = bar.getByRole('button', { name: 'กำลังอัปเดต…' });
    await installing.waitFor();
    expect(await installing.isDisabled()).toBe(true);
    expect(await bar.getByRole('button', { name: 'ไว้ทีหลัง' }).count()).toBe(0);
    await program(browser, 'qn:desktop-update', { notes: null, reason: 'install', stage: 'failed', version: '0.3.1' });
    await bar.getByRole('button', { name: 'รีสตาร์ทเพื่ออัปเดต' }).waitFor();
    expect(browser.errors).toEqual([]);
  });

  it('shows the offline notice while the service cannot be reached', async () => {
    site.mode = 'offline';
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    const notice = page.getByRole('status').filter({ hasText: 'ไม่มีอินเทอร์เน็ต' });
    await notice.waitFor();
    await introGone(browser);
    await page.screenshot({ path: shot('desktop-offline.png') });
    site.mode = 'online';
    await page.getByRole('button', { name: 'ลองใหม่' }).click();
    await notice.waitFor({ state: 'detached' });
    expect(browser.errors).toEqual([]);
  });

  it('reports what plays and acts on media events and keys', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await introGone(browser);
    await page.getByRole('button', { name: new RegExp(TRACKS[1].title) }).click();
    await expect.poll(async () => (await calls(browser!, 'presence_set')).length).toBeGreaterThan(0);
    const [, args] = (await calls(browser, 'presence_set'))[0] as [string, { nowPlaying: Record<string, unknown> }];
    expect(args.nowPlaying).toMatchObject({ title: TRACKS[1].title, artist: TRACKS[1].artist, trackUrl: `${PUBLIC}/track/t2`, share: true });

    const playing = () => page.evaluate(() => !document.querySelector('audio')!.paused);
    await expect.poll(playing).toBe(true);
    // Space on the page toggles playback; the program's copy of the same press is dropped.
    await page.locator('main h2').click();
    await page.keyboard.press(' ');
    await program(browser, 'qn:desktop-media', 'play_pause');
    await expect.poll(playing).toBe(false);
    await page.waitForTimeout(600);
    await program(browser, 'qn:desktop-media', 'play');
    await expect.poll(playing).toBe(true);
    await program(browser, 'qn:desktop-media', 'next');
    await expect.poll(() => page.evaluate(() => document.querySelector('audio')!.src)).toBe(`${PUBLIC}/api/tracks/t3/stream`);
    await expect
      .poll(async () => (await calls(browser!, 'presence_set')).some(([, a]) => (a as any).nowPlaying.title === TRACKS[2].title))
      .toBe(true);

    // Sharing switched off in the settings while playing: reported again at once, unshared.
    await page.getByRole('link', { name: 'ตั้งค่า' }).click();
    // The last song (a second of silence) has ended; the page stays on it, paused.
    await expect.poll(playing, { timeout: 5000 }).toBe(false);
    await page.waitForTimeout(300);
    const before = (await calls(browser, 'presence_set')).length;
    await page.getByRole('switch', { name: 'แสดงเพลงที่ฟังบน Discord' }).click();
    await expect.poll(async () => (await calls(browser!, 'presence_set')).length).toBeGreaterThan(before);
    const [, unshared] = (await calls(browser, 'presence_set'))[before] as [string, { nowPlaying: Record<string, unknown> }];
    expect(unshared.nowPlaying).toMatchObject({ title: TRACKS[2].title, paused: true, share: false, trackUrl: null });

    // Space typed into an element that takes plain text stays there; nothing starts.
    await page.evaluate(() => {
      const note = document.createElement('div');
      note.id = 'note';
      note.setAttribute('contenteditable', 'plaintext-only');
      document.querySelector('main')!.append(note);
    });
    await page.locator('#note').click();
    await page.keyboard.type('a b');
    expect(await page.locator('#note').textContent()).toBe('a b');
    expect(await playing()).toBe(false);

    // Ctrl+F with no search field goes to the search page instead of the find
    // bar, inside this document, where the search field takes the keys.
    await page.evaluate(() => ((window as any).__sameDocument = true));
    await page.locator('main h1').click();
    await page.keyboard.press('Control+f');
    await page.waitForURL(/\/search$/);
    await expect.poll(() => page.evaluate(() => document.activeElement?.matches('.search-field input'))).toBe(true);
    expect(await page.evaluate(() => (window as any).__sameDocument)).toBe(true);
    expect(await calls(browser, 'web_ready')).toHaveLength(1);
    expect(browser.errors).toEqual([]);
  });

  it('shows the settings group with its switches and the update check', async () => {
    browser = await openBrowser(site, {
      desktop: true,
      answers: {
        desktop_info: { ...INFO, reported: true, autostart: false, closeToTray: true },
        web_status: { version: '1760000000000', updated: true, next: null, hidden: false },
        desktop_autostart: { error: 'no autostart folder' },
        desktop_close_to_tray: false,
        update_check: { error: 'check failed: offline' },
        web_check: { version: '1760000000000', updated: true, next: null, hidden: false }
      }
    });
    const { page } = browser;
    await page.goto(`${site.origin}/settings#desktop`);
    await introGone(browser);
    const group = page.locator('section#desktop');
    await group.getByRole('heading', { name: 'แอปบนคอม' }).waitFor();
    await group.getByText('QN VARNOLT 0.2.5').waitFor();
    await group.getByText(/^อัปเดตล่าสุด /).waitFor();

    const autostart = group.getByRole('switch', { name: 'เปิดพร้อมการเข้าสู่ระบบ' });
    await autostart.click();
    await expect.poll(() => autostart.getAttribute('aria-checked')).toBe('false');
    const keep = group.getByRole('switch', { name: 'ปิดหน้าต่างแล้วเพลงเล่นต่อ' });
    await keep.click();
    await expect.poll(() => keep.getAttribute('aria-checked')).toBe('false');
    const discord = group.getByRole('switch', { name: 'แสดงเพลงที่ฟังบน Discord' });
    await discord.click();
    expect(await page.evaluate(() => localStorage.getItem('qn-desktop-discord'))).toBe('off');

    await group.getByRole('button', { name: 'ตรวจหาอัปเดต' }).click();
    await group.getByText('ตรวจไม่สำเร็จ ลองใหม่อีกครั้ง').waitFor();
    expect((await calls(browser)).map(([c]) => c)).toEqual(expect.arrayContaining(['update_check', 'web_check']));
    await page.screenshot({ path: shot('desktop-settings.png') });

    await page.getByRole('radio', { name: 'English' }).click();
    await group.getByRole('heading', { name: 'Desktop app' }).waitFor();
    await group.getByText('Couldn’t check. Try again.').waitFor();
    await expect.poll(async () => (await calls(browser!, 'desktop_language')).at(-1)).toEqual(['desktop_language', { language: 'en' }]);
    await page.screenshot({ path: shot('desktop-settings-en.png') });

    // A desktop without a tray icon: closing quits and the login start opens
    // the window, and the texts say so; they follow the tray when it comes.
    const tray = (detail: string) =>
      page.evaluate((d) => window.dispatchEvent(new CustomEvent('qn:desktop-tray', { detail: d })), detail);
    await tray('absent');
    await group.getByText('This desktop shows no tray icon, so closing the window quits QN VARNOLT, even while music plays.').waitFor();
    await group.getByText('Opens the QN VARNOLT window when you log in.').waitFor();
    expect(await group.getByText(/from the tray|in the system tray/).count()).toBe(0);
    await page.screenshot({ path: shot('desktop-settings-no-tray.png') });
    await tray('present');
    await group.getByText('Opens quietly in the system tray, no window.').waitFor();
    expect(browser.errors).toEqual([]);
  });

  it('starts with the texts of a desktop without a tray when the program said so before', async () => {
    browser = await openBrowser(site, {
      desktop: true,
      answers: { desktop_info: { ...INFO, reported: true }, web_status: { version: '1760000000000', updated: true, next: null, hidden: false } }
    });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await introGone(browser);
    // As the program does once the page has loaded, long before the settings open.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('qn:desktop-tray', { detail: 'absent' })));
    await page.evaluate(() => ((window as any).__sameDocument = true));
    await page.locator('a[href="/settings"]').first().click();
    await page.waitForURL(/\/settings/);
    const group = page.locator('section#desktop');
    await group.getByText('เปิดหน้าต่าง QN VARNOLT ให้เมื่อเข้าสู่ระบบ').waitFor();
    await group.getByText('เดสก์ท็อปนี้ไม่มีถาดระบบ การปิดหน้าต่างจึงเป็นการออกจากแอป แม้เพลงกำลังเล่นอยู่').waitFor();
    expect(await page.evaluate(() => (window as any).__sameDocument)).toBe(true);
    expect(browser.errors).toEqual([]);
  });
});
