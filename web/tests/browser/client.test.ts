import { mkdirSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openBrowser, PUBLIC, seen, startSite, TRACKS, type Browser, type Site } from './harness';

const SHOTS = new URL('../../test-results/', import.meta.url);
mkdirSync(SHOTS, { recursive: true });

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

const trendingRequests = () => site.api.filter((r) => r.path === '/api/tracks/trending');

describe('inside the desktop shell', () => {
  it('boots, hands over from the boot screen and shows the first screen', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.getByText(TRACKS[0].title).waitFor();
    // The intro takes over on its first frame, long before the 6 s cap.
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-boot'), null, { timeout: 3000 });

    const state = await page.evaluate(() => ({
      shell: document.documentElement.getAttribute('data-shell'),
      kind: window.__QN_SHELL__?.kind,
      busy: window.__QN_SHELL__?.busy?.(),
      intro: sessionStorage.getItem('qn-desktop-intro'),
      version: document.querySelector('meta[http-equiv="content-security-policy"]') !== null,
      bodyVisible: getComputedStyle(document.body).visibility,
      background: getComputedStyle(document.documentElement).backgroundColor
    }));
    expect(state).toEqual({
      shell: 'desktop',
      kind: 'desktop',
      busy: 0,
      intro: '1',
      version: true,
      bodyVisible: 'visible',
      background: 'rgb(5, 5, 6)'
    });
    expect((await seen(page)).events).toContain('qn:desktop-online');
    expect((await seen(page)).csp).toEqual([]);

    // Right-click on an empty area: no browser menu.
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('main')!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);

    const version = await page.evaluate(() => fetch('/_app/version.json').then((r) => r.text()));
    expect(version).toMatch(/^\{"version":"\d{13}"\}$/);

    await page.screenshot({ path: new URL('desktop-home.png', SHOTS).pathname });
    expect(browser.errors).toEqual([]);
  });

  it('plays songs straight from the service and keeps the API on its own origin', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.getByRole('button', { name: new RegExp(TRACKS[1].title) }).click();
    await page.waitForFunction(() => document.querySelector('audio')!.src !== '');
    expect(await page.evaluate(() => document.querySelector('audio')!.src)).toBe(`${PUBLIC}/api/tracks/t2/stream`);
    await expect.poll(() => site.direct.some((r) => r.path === '/api/tracks/t2/stream')).toBe(true);
    expect(site.api.some((r) => r.path.includes('/stream'))).toBe(false);
    expect(trendingRequests()).toHaveLength(1);

    // Usage reports go in batches straight to the service, as text.
    await page.getByRole('link', { name: 'ตั้งค่า' }).click();
    await expect
      .poll(() => site.direct.filter((r) => r.path === '/api/telemetry').length, { timeout: 10_000 })
      .toBeGreaterThan(0);
    const report = site.direct.find((r) => r.path === '/api/telemetry')!;
    expect(report.headers['content-type']).toMatch(/^text\/plain/);
    expect(JSON.parse(report.body).events[0]).toMatchObject({ type: 'PAGE_VIEW', shell: 'desktop' });
    expect(site.api.some((r) => r.path === '/api/telemetry')).toBe(false);
    expect(browser.errors).toEqual([]);
  });

  it('retries once after the proxy’s offline answer, then shows the failure and recovers', async () => {
    site.mode = 'offline';
    browser = await openBrowser(site, { desktop: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.getByText('โหลดไม่สำเร็จ').waitFor();
    expect(trendingRequests()).toHaveLength(2);
    expect((await seen(page)).events).toContain('qn:desktop-offline');

    site.mode = 'online';
    await page.getByRole('button', { name: 'ลองใหม่' }).click();
    await page.getByText(TRACKS[2].title).waitFor();
    expect((await seen(page)).events.at(-1)).toBe('qn:desktop-online');
    expect(await page.evaluate(() => window.__QN_SHELL__?.busy?.())).toBe(0);
    expect(browser.errors).toEqual([]);
  });

  it('shows the page after 6 s when the intro never arrives', async () => {
    browser = await openBrowser(site, { desktop: true });
    const { page, context } = browser;
    // Lose the intro's module on the way, as a broken bundle would.
    await context.route(`${site.origin}/_app/immutable/**`, async (route) => {
      // Node's resolver does not know *.localhost; fetch the file over the loopback address.
      const response = await route.fetch({ url: route.request().url().replace('//qn.localhost:', '//127.0.0.1:') });
      const body = await response.text();
      if (body.includes('qn-desktop-intro')) return route.abort();
      return route.fulfill({ response, body });
    });
    const start = Date.now();
    await page.goto(`${site.origin}/`);
    await page.waitForTimeout(900);
    const covered = await page.evaluate(() => ({
      boot: document.documentElement.hasAttribute('data-boot'),
      body: getComputedStyle(document.body).visibility,
      logo: getComputedStyle(document.documentElement, '::after').backgroundImage
    }));
    expect(covered).toMatchObject({ boot: true, body: 'hidden', logo: expect.stringContaining('qn-mark.webp') });
    await page.screenshot({ path: new URL('desktop-boot.png', SHOTS).pathname });

    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-boot'), null, { timeout: 8000 });
    expect(Date.now() - start).toBeGreaterThanOrEqual(5500);
    await page.getByText(TRACKS[0].title).waitFor();
    // The other desktop components run without it.
    expect((await seen(page)).ipc.filter(([cmd]) => cmd === 'web_ready')).toHaveLength(1);
    expect(browser.errors).toEqual([]);
  });

  it('keeps working with blocked storage and a request that never answers', async () => {
    site.mode = 'hang';
    browser = await openBrowser(site, { desktop: true, blockedStorage: true });
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.waitForFunction(() => !document.documentElement.hasAttribute('data-boot'), null, { timeout: 3000 });
    await page.getByText('กำลังโหลด…').waitFor();
    expect(await page.evaluate(() => window.__QN_SHELL__?.busy?.())).toBeGreaterThan(0);
    // The settings page still works, in English too.
    await page.getByRole('link', { name: 'ตั้งค่า' }).click();
    await page.getByRole('radio', { name: 'English' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByText('Show what you play on Discord').waitFor();
    expect(browser.errors).toEqual([]);
  });
});

describe('in a plain browser', () => {
  it('runs as the web site: no shell marks, streams on its own origin', async () => {
    browser = await openBrowser(site);
    const { page } = browser;
    await page.goto(`${site.origin}/settings`);
    await page.getByRole('link', { name: 'หน้าแรก' }).click();
    await page.getByRole('button', { name: new RegExp(TRACKS[0].title) }).click();
    await page.waitForFunction(() => document.querySelector('audio')!.src !== '');
    const state = await page.evaluate(() => ({
      shell: document.documentElement.getAttribute('data-shell'),
      mark: typeof window.__QN_SHELL__,
      src: document.querySelector('audio')!.src,
      desktopGroup: document.getElementById('desktop') !== null
    }));
    expect(state).toEqual({ shell: null, mark: 'undefined', src: `${site.origin}/api/tracks/t1/stream`, desktopGroup: false });
    expect((await seen(page)).events).toEqual([]);
    expect(browser.errors).toEqual([]);
  });
});
