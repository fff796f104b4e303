import { mkdirSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openBrowser, PUBLIC, seen, sendLink, startSite, type Browser, type Site } from './harness';
import { SIGNED_IN_USER } from '../fake-auth-service';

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

const where = (page: Page) => page.evaluate(() => location.pathname + location.search + location.hash);
const authRequests = () => site.api.filter((r) => r.path.startsWith('/api/auth/desktop/'));
const opened = async (page: Page) =>
  (await seen(page)).ipc.filter(([cmd]) => cmd === 'open_in_browser').map(([, args]) => (args as { url: string }).url);

/** Nothing that is still on its way may change the page: give it time, then look. */
const quiet = (page: Page) => page.waitForTimeout(400);

async function openDesktop(links: string[] = []): Promise<Page> {
  browser = await openBrowser(site, { desktop: true, links });
  const { page } = browser;
  await page.goto(`${site.origin}/`);
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-boot'));
  return page;
}

async function startGoogle(page: Page) {
  await page.getByRole('button', { name: 'ดำเนินการต่อด้วย Google' }).click();
  await page.getByText('เข้าสู่ระบบให้เสร็จในเบราว์เซอร์', { exact: false }).waitFor();
}

describe('deep links', () => {
  it('open their page inside the document, from the start link on', async () => {
    const page = await openDesktop(['qnvarnolt://settings']);
    await page.getByRole('heading', { name: 'ตั้งค่า' }).waitFor();
    expect(await where(page)).toBe('/settings');
    await page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true));

    await sendLink(page, 'qnvarnolt:/?from=site#top');
    await page.waitForFunction(() => location.pathname === '/');
    expect(await where(page)).toBe('/?from=site#top');

    // Refused links, and the page already shown, leave the user where they are.
    for (const link of [
      'qnvarnolt://auth/callback?code=1&state=2',
      'qnvarnolt://api/users',
      'qnvarnolt:///API/users',
      'qnvarnolt://%61pi/users',
      'qnvarnolt://x%2F..%2Fsettings',
      'qnvarnolt:/\\evil.example/',
      'qnvarnolt://x%zz',
      'qnvarnolt://?from=site#top'
    ]) {
      await sendLink(page, link);
    }
    await quiet(page);
    expect(await where(page)).toBe('/?from=site#top');

    // A burst: the last routable link decides.
    await sendLink(page, 'qnvarnolt://settings');
    await sendLink(page, 'qnvarnolt:////');
    await page.waitForFunction(() => location.pathname === '/' && location.search === '');
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
    expect((await seen(page)).ipc.filter(([cmd]) => cmd === 'take_links').length).toBeGreaterThanOrEqual(12);
    expect(browser!.errors).toEqual([]);
  });
});

describe('desktop sign-in', () => {
  it('signs in through the browser and the callback link', async () => {
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await page.getByRole('dialog').waitFor();
    await startGoogle(page);

    const [start] = authRequests();
    expect(start.headers['content-type']).toBe('application/json');
    expect(start.headers.authorization).toBeUndefined();
    expect(await opened(page)).toEqual([site.auth.launchUrl(site.auth.lastState())]);
    // While the browser has it, the button says so and nothing but the close button works.
    await page.getByRole('button', { name: 'กำลังเชื่อมต่อ…' }).waitFor();
    expect(await page.getByRole('button', { name: 'ดำเนินการต่อด้วย Apple' }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 400);
    expect(await page.getByRole('dialog').isVisible()).toBe(true);
    await page.screenshot({ path: new URL('sign-in-waiting.png', SHOTS).pathname });

    // A callback of another attempt is ignored; the right one completes.
    await sendLink(page, `qnvarnolt://auth/callback?code=${'0'.repeat(64)}&state=someone-else`);
    await quiet(page);
    expect(authRequests()).toHaveLength(1);
    await sendLink(page, site.auth.callback(site.auth.lastState()));
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByText(SIGNED_IN_USER.username).first().waitFor();

    expect(authRequests().map((r) => r.path)).toEqual(['/api/auth/desktop/start', '/api/auth/desktop/exchange']);
    const me = site.api.filter((r) => r.path === '/api/auth/me');
    expect(me.at(-1)?.headers.authorization).toBe(`Bearer ${site.auth.token}`);
    const stored = await page.evaluate(() => ({
      token: localStorage.getItem('qn_token'),
      record: JSON.parse(localStorage.getItem('qn_session') ?? 'null'),
      last: localStorage.getItem('qn_last_sign_in')
    }));
    expect(stored).toMatchObject({ token: site.auth.token, record: { uid: 4711, id: 4711, username: 'ploy' }, last: 'google' });
    expect((await seen(page)).events).toContain('qn:desktop-welcome');
    // The routing heard the callback too, and refused it.
    expect(await where(page)).toBe('/');
    expect(await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).count()).toBe(0);

    await expect
      .poll(() => site.direct.filter((r) => r.path === '/api/telemetry').map((r) => r.body).join(), { timeout: 10_000 })
      .toContain('"type":"DESKTOP_SIGN_IN","meta":{"provider":"google"}');
    expect(browser!.errors).toEqual([]);
  });

  it('ends an attempt on a bad callback or a failing service, and never signs in', async () => {
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    const failure = page.getByText('เข้าสู่ระบบไม่สำเร็จ กรุณาลองอีกครั้ง');

    for (const query of [
      (state: string) => `error=access_denied&state=${state}`,
      (state: string) => `code=${'a'.repeat(63)}&state=${state}`,
      (state: string) => `code=${'a'.repeat(65)}&state=${state}`,
      (state: string) => `code=${'A'.repeat(64)}&state=${state}`
    ]) {
      await startGoogle(page);
      await sendLink(page, `qnvarnolt://auth/callback?${query(site.auth.lastState())}`);
      await failure.waitFor();
    }
    expect(site.auth.exchanges).toEqual([]);

    // The service hands out a token too short to be one.
    await startGoogle(page);
    site.auth.exchangeAnswer = { status: 200, type: 'application/json', body: JSON.stringify({ success: true, sessionToken: 'x'.repeat(31) }) };
    await sendLink(page, site.auth.callback(site.auth.lastState()));
    await failure.waitFor();

    // A launch address that is not https is not opened.
    site.auth.startAnswer = { status: 200, type: 'application/json', body: JSON.stringify({ launchUrl: 'http://accounts.varnolt.example/x' }) };
    await page.getByRole('button', { name: 'ดำเนินการต่อด้วย Google' }).click();
    await failure.waitFor();
    expect(await opened(page)).toHaveLength(5);

    // The service cannot be reached: the proxy's offline answer, in English this time.
    await page.evaluate(() => localStorage.setItem('qn-language', 'en'));
    site.mode = 'offline';
    await page.reload();
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'Continue with Apple' }).click();
    await page.getByText('Could not sign in. Please try again.').waitFor();

    await page.screenshot({ path: new URL('sign-in-failed.png', SHOTS).pathname });
    expect(await opened(page)).toEqual([]);
    const after = await page.evaluate(() => [localStorage.getItem('qn_token'), localStorage.getItem('qn_session')]);
    expect(after).toEqual([null, null]);
    expect((await seen(page)).events).not.toContain('qn:desktop-welcome');
    expect(await where(page)).toBe('/');
    expect(browser!.errors).toEqual([]);
  });

  it('forgets the attempt when the dialog is closed', async () => {
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await startGoogle(page);
    const callback = site.auth.callback(site.auth.lastState());
    await page.getByRole('button', { name: 'ปิด' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await sendLink(page, callback);
    await quiet(page);
    expect(site.auth.exchanges).toEqual([]);
    expect(await where(page)).toBe('/');
    expect(await page.evaluate(() => localStorage.getItem('qn_token'))).toBeNull();

    // Outside the dialog, Escape and a click beside it close it when nothing is under way.
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect(browser!.errors).toEqual([]);
  });
});

describe('email and password sign-in', () => {
  const frameSrc = (page: Page) => page.locator('iframe.human-check').getAttribute('src');
  const stored = (page: Page) =>
    page.evaluate(() => ({ token: localStorage.getItem('qn_token'), last: localStorage.getItem('qn_last_sign_in') }));

  it('mails a code after the service human check and signs in with it inside the desktop program', async () => {
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    // The check is the service's own page, straight from its origin.
    expect(await frameSrc(page)).toBe(`${PUBLIC}/api/auth/turnstile-frame`);
    const send = dialog.getByRole('button', { name: 'ส่งรหัส' });
    await dialog.getByRole('textbox', { name: 'อีเมล' }).fill('ploy@example.com');
    await expect.poll(() => send.isEnabled()).toBe(true);
    expect(site.direct.filter((r) => r.path === '/api/auth/turnstile-frame')).toHaveLength(1);
    await page.screenshot({ path: new URL('sign-in-email.png', SHOTS).pathname });
    await send.click();
    await dialog.getByText('ส่งรหัสไปที่ ploy@example.com แล้ว').waitFor();

    // A wrong code first: the failure line, still signed out, the code can be typed again.
    const code = dialog.getByRole('textbox', { name: 'รหัสจากอีเมล' });
    await code.fill('000000' === site.auth.lastCode() ? '111111' : '000000');
    await dialog.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await dialog.getByText('เข้าสู่ระบบไม่สำเร็จ กรุณาลองอีกครั้ง').waitFor();
    expect((await stored(page)).token).toBeNull();
    await code.fill(site.auth.lastCode());
    await dialog.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText(SIGNED_IN_USER.username).first().waitFor();

    expect(await stored(page)).toEqual({ token: site.auth.token, last: 'email' });
    expect((await seen(page)).events).toContain('qn:desktop-welcome');
    await page.locator('.desktop-intro').waitFor();
    await page.screenshot({ path: new URL('sign-in-email-welcome.png', SHOTS).pathname });
    expect(site.auth.accountRequests.map((r) => r.path)).toEqual([
      '/api/auth/email/start',
      '/api/auth/email/verify',
      '/api/auth/email/verify'
    ]);
    // The frame came from the service and not through the page's own origin.
    expect(site.api.filter((r) => r.path.includes('turnstile'))).toEqual([]);
    await expect
      .poll(() => site.direct.filter((r) => r.path === '/api/telemetry').map((r) => r.body).join(), { timeout: 10_000 })
      .toContain('"type":"DESKTOP_SIGN_IN","meta":{"provider":"email"}');
    expect((await seen(page)).csp).toEqual([]);
    expect(browser!.errors).toEqual([]);
  });

  it('takes a pass only from the frame itself', async () => {
    site.auth.humanCheckPasses = false;
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: 'อีเมล' }).fill('ploy@example.com');
    await expect.poll(() => site.direct.filter((r) => r.path === '/api/auth/turnstile-frame').length).toBe(1);
    // The page, or a frame of another origin, cannot pass the check for the user.
    await page.evaluate(() => {
      window.postMessage({ type: 'qn:turnstile', token: 'forged' }, '*');
      const other = document.createElement('iframe');
      other.srcdoc = "<script>parent.postMessage({ type: 'qn:turnstile', token: 'forged' }, '*')</script>";
      document.body.append(other);
    });
    await quiet(page);
    expect(await dialog.getByRole('button', { name: 'ส่งรหัส' }).isDisabled()).toBe(true);
    expect(site.auth.accountRequests).toEqual([]);
  });

  it('signs in with a password inside the desktop program', async () => {
    const page = await openDesktop();
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('tab', { name: 'รหัสผ่าน' }).click();
    await dialog.getByRole('textbox', { name: 'อีเมล' }).fill(site.auth.password.email);
    await dialog.getByLabel('รหัสผ่าน', { exact: true }).fill(site.auth.password.password);
    await dialog.getByLabel('รหัสผ่าน', { exact: true }).press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await page.getByText(SIGNED_IN_USER.username).first().waitFor();
    expect(await stored(page)).toEqual({ token: site.auth.token, last: 'password' });
    expect((await seen(page)).events).toContain('qn:desktop-welcome');
    await expect
      .poll(() => site.direct.filter((r) => r.path === '/api/telemetry').map((r) => r.body).join(), { timeout: 10_000 })
      .toContain('"type":"DESKTOP_SIGN_IN","meta":{"provider":"password"}');
    expect(browser!.errors).toEqual([]);
  });

  it('on the web site: the check from the page own origin, no browser providers, no desktop welcome', async () => {
    browser = await openBrowser(site);
    const { page } = browser;
    await page.goto(`${site.origin}/`);
    await page.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await frameSrc(page)).toBe(`${site.origin}/api/auth/turnstile-frame`);
    await expect.poll(() => site.api.filter((r) => r.path === '/api/auth/turnstile-frame').length).toBe(1);
    expect(await dialog.getByRole('button', { name: /Google|Apple/ }).count()).toBe(0);

    await dialog.getByRole('tab', { name: 'รหัสผ่าน' }).click();
    await dialog.getByRole('textbox', { name: 'อีเมล' }).fill(site.auth.password.email);
    await dialog.getByLabel('รหัสผ่าน', { exact: true }).fill('not the password');
    await dialog.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await dialog.getByText('เข้าสู่ระบบไม่สำเร็จ กรุณาลองอีกครั้ง').waitFor();
    await dialog.getByLabel('รหัสผ่าน', { exact: true }).fill(site.auth.password.password);
    await dialog.getByRole('button', { name: 'เข้าสู่ระบบ' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText(SIGNED_IN_USER.username).first().waitFor();
    expect(await stored(page)).toEqual({ token: site.auth.token, last: 'password' });
    expect((await seen(page)).events).not.toContain('qn:desktop-welcome');
    await page.waitForTimeout(400);
    expect(site.direct.filter((r) => r.body.includes('DESKTOP_SIGN_IN'))).toEqual([]);
    expect((await seen(page)).csp).toEqual([]);
    expect(browser!.errors).toEqual([]);
  });
});
