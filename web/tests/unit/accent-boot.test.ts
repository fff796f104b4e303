import { describe, expect, it } from 'vitest';
import { boot } from './boot-window';

const styleOf = (root: HTMLElement) => ({
  color: root.style.getPropertyValue('--active-color'),
  rgb: root.style.getPropertyValue('--active-rgb'),
  np: root.style.getPropertyValue('--np-color'),
  marked: root.hasAttribute('data-np')
});

describe('accent restore', () => {
  it.each([
    ['the client’s own record', '{"hex":"#d9dadd","rgb":"217, 218, 221"}', true],
    ['upper-case digits, no blanks', '{"hex":"#A1B2C3","rgb":"161,178,195"}', true],
    ['a three-digit hex', '{"hex":"#abc","rgb":"1, 2, 3"}', false],
    ['functional rgb', '{"hex":"#aabbcc","rgb":"rgb(1, 2, 3)"}', false],
    ['four-digit numbers', '{"hex":"#aabbcc","rgb":"1000, 2, 3"}', false],
    ['no rgb', '{"hex":"#aabbcc"}', false],
    ['bad JSON', '{"hex":', false],
    ['JSON null', 'null', false]
  ])('%s', (_name, record, applied) => {
    const { root } = boot({ local: { 'qn-accent': record } }, 'accent-boot.js');
    const parsed = applied ? JSON.parse(record) : null;
    expect(styleOf(root)).toEqual(
      applied ? { color: parsed.hex, rgb: parsed.rgb, np: parsed.hex, marked: true } : { color: '', rgb: '', np: '', marked: false }
    );
  });

  it('survives blocked storage and still marks a weak device', () => {
    const { root } = boot(
      { blockedStorage: true, before: (w) => Object.defineProperty(w.navigator, 'deviceMemory', { value: 2 }) },
      'accent-boot.js'
    );
    expect(root.hasAttribute('data-np')).toBe(false);
    expect(root.hasAttribute('data-lite')).toBe(true);
  });

  it.each([
    [{ deviceMemory: 4, hardwareConcurrency: 8 }, false],
    [{ deviceMemory: 4, hardwareConcurrency: 4 }, true],
    [{ deviceMemory: 2 }, true],
    [{ hardwareConcurrency: 2 }, false],
    [{ hardwareConcurrency: 2, connection: { saveData: true } }, true],
    [{ deviceMemory: 8, hardwareConcurrency: 2 }, false]
  ])('device %j is lite: %s', (figures, lite) => {
    const { root } = boot(
      {
        before: (w) => {
          for (const [k, v] of Object.entries({ hardwareConcurrency: undefined, ...figures })) {
            Object.defineProperty(w.navigator, k, { value: v, configurable: true });
          }
        }
      },
      'accent-boot.js'
    );
    expect(root.hasAttribute('data-lite')).toBe(lite);
  });
});
