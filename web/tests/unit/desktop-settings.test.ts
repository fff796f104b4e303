import { describe, expect, it } from 'vitest';
import { initialSettingsView, SettingsController, updatedAt, versionRow, type SettingsView } from '$lib/desktop/settings-controller';
import type { UpdateInfo, WebStatus } from '$lib/desktop/types';

const flush = () => new Promise((r) => setTimeout(r, 0));

/** `answers` maps a command to its value, or to an Error for a refusal. */
function controller(answers: Record<string, unknown>) {
  const view = initialSettingsView();
  const calls: string[] = [];
  let shared: boolean[] = [];
  const call = <T,>(cmd: string, arg?: unknown) => {
    calls.push(arg === undefined ? cmd : `${cmd} ${arg}`);
    const v = answers[cmd];
    return (v instanceof Error ? Promise.reject(v.message) : Promise.resolve(v ?? null)) as Promise<T>;
  };
  const settings = new SettingsController(view, {
    desktopInfo: () => call('desktop_info'),
    webStatus: () => call('web_status'),
    webCheck: () => call('web_check'),
    desktopAutostart: (on) => call('desktop_autostart', on),
    desktopCloseToTray: (on) => call('desktop_close_to_tray', on),
    updateCheck: () => call('update_check'),
    updateInstall: () => call('update_install'),
    discordSharing: () => false,
    setDiscordSharing: (on) => shared.push(on),
    reload: () => calls.push('reload')
  });
  return { view, calls, settings, shared: () => shared };
}

const WEB: WebStatus = { version: '1760000000000', updated: true, next: null, hidden: false };
const UPDATE: UpdateInfo = { version: '0.3.0', notes: null };

describe('desktop settings', () => {
  it('reads the switches and the version at mount, keeping defaults when the program fails', async () => {
    const ok = controller({ desktop_info: { version: '0.2.5', autostart: true, closeToTray: false }, web_status: WEB });
    ok.settings.mount();
    await flush();
    expect(ok.view).toMatchObject({ version: '0.2.5', autostart: true, closeToTray: false, sharing: false, web: WEB });

    const failing = controller({ desktop_info: new Error('x'), web_status: new Error('y') });
    failing.settings.mount();
    await flush();
    expect(failing.view).toMatchObject({ version: '', autostart: false, closeToTray: true, web: null });
  });

  it.each([
    ['autostart answered', 'setAutostart', { desktop_autostart: true }, true, [true, true]],
    ['autostart refused', 'setAutostart', { desktop_autostart: new Error('no autostart folder') }, true, [true, false]],
    ['autostart answers what is in force', 'setAutostart', { desktop_autostart: false }, true, [true, false]],
    ['keep playing answered', 'setCloseToTray', { desktop_close_to_tray: false }, false, [true, false]],
    ['keep playing refused', 'setCloseToTray', { desktop_close_to_tray: new Error('x') }, false, [true, true]],
    [
      'keep playing refused shows what holds in the program',
      'setCloseToTray',
      { desktop_close_to_tray: new Error('could not replace settings.json'), desktop_info: { closeToTray: false } },
      true,
      [true, false]
    ]
  ] as const)('%s', async (_name, method, answers, to, [during, after]) => {
    const { view, settings } = controller(answers);
    const field = method === 'setAutostart' ? 'autostart' : 'closeToTray';
    const done = settings[method](to);
    // Autostart shows the new value at once; keep playing waits for the answer.
    expect(view[field]).toBe(method === 'setAutostart' ? to : during);
    await done;
    expect(view[field]).toBe(after);
  });

  it('the sharing switch writes the preference', () => {
    const { view, settings, shared } = controller({});
    settings.setSharing(false);
    expect(view.sharing).toBe(false);
    expect(shared()).toEqual([false]);
  });

  it.each<[string, Record<string, unknown>, Partial<SettingsView>]>([
    ['nothing new', { update_check: null, web_check: WEB }, { outcome: 'latest', appUpdate: null, web: WEB }],
    ['only the web check fails', { update_check: null, web_check: new Error('offline') }, { outcome: 'latest', web: null }],
    ['the program check fails', { update_check: new Error('check failed: 502'), web_check: WEB }, { outcome: 'failed', failure: 'check failed: 502' }],
    [
      'this copy cannot update itself',
      { update_check: new Error('QN VARNOLT 0.3.0 is available, but this copy cannot update itself: /opt/qn was not set up by the QN VARNOLT installer'), web_check: WEB },
      { outcome: 'failed', failure: 'QN VARNOLT 0.3.0 is available, but this copy cannot update itself: /opt/qn was not set up by the QN VARNOLT installer' }
    ],
    ['an update is held', { update_check: UPDATE, web_check: new Error('x') }, { outcome: '', appUpdate: UPDATE, failure: '' }],
    ['update check fails, a bundle waits', { update_check: new Error('x'), web_check: { ...WEB, next: '1770000000000' } }, { outcome: '', appUpdate: null }]
  ])('check for updates: %s', async (_name, answers, expected) => {
    const { view, calls, settings } = controller(answers);
    view.outcome = 'failed';
    view.failure = 'an earlier failure';
    const done = settings.check();
    expect(view).toMatchObject({ checking: true, outcome: '', failure: '' });
    expect(calls).toEqual(['update_check', 'web_check']);
    await done;
    expect(view).toMatchObject({ ...expected, checking: false });
  });

  it('restart: a refusal gives the button back', async () => {
    const { view, settings } = controller({ update_install: new Error('No update is ready') });
    settings.install();
    expect(view.installing).toBe(true);
    await flush();
    expect(view.installing).toBe(false);
  });
});

describe('version row', () => {
  const view = (over: Partial<SettingsView>): SettingsView => ({ ...initialSettingsView(), version: '0.2.5', ...over });
  it.each<[string, Partial<SettingsView>, ReturnType<typeof versionRow>]>([
    ['plain', {}, { strong: { key: 'version', value: '0.2.5' }, small: null, button: 'check' }],
    ['served bundle', { web: WEB }, { strong: { key: 'version', value: '0.2.5' }, small: { key: 'updated', at: 1760000000000 }, button: 'check' }],
    ['bundle version not a number', { web: { ...WEB, version: 'abc' } }, { strong: { key: 'version', value: '0.2.5' }, small: null, button: 'check' }],
    ['outcome wins over the date', { web: WEB, outcome: 'latest' }, { strong: { key: 'version', value: '0.2.5' }, small: { key: 'latest' }, button: 'check' }],
    ['failed, with the reason', { web: WEB, outcome: 'failed', failure: 'check failed: 502' }, { strong: { key: 'version', value: '0.2.5' }, small: { key: 'failed', why: 'check failed: 502' }, button: 'check' }],
    ['bundle waiting', { web: { ...WEB, next: '2' } }, { strong: { key: 'webReady', value: '' }, small: null, button: 'reload' }],
    ['program update', { appUpdate: UPDATE, web: { ...WEB, next: '2' } }, { strong: { key: 'ready', value: '0.3.0' }, small: null, button: 'restart' }]
  ])('%s', (_name, over, row) => {
    expect(versionRow(view(over))).toEqual(row);
  });

  it('writes the date in Thai and English', () => {
    const at = Date.UTC(2026, 2, 9, 7, 5);
    process.env.TZ = 'UTC';
    expect(updatedAt(at, false)).toBe('9 Mar 2026, 07:05');
    expect(updatedAt(at, true)).toBe('9 มี.ค. 2569 07:05');
  });
});
