// The built pages in www/ as the program serves them: the head in its order,
// the two boot scripts as parser-blocking classic scripts, the content
// security policy with the hash of each page's own start script, the small
// style sheets inline, and the logo the boot screen and the intro draw.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { PUBLIC } from './harness';

const WWW = new URL('../../../www/', import.meta.url);
const PAGES = readdirSync(WWW).filter((f) => f.endsWith('.html'));
const read = (path: string) => readFileSync(new URL(path, WWW));

function head(file: string) {
  const html = read(file).toString('utf8');
  return { html, doc: new JSDOM(html).window.document };
}

describe.each(PAGES)('%s', (file) => {
  const { doc } = head(file);
  const children = [...doc.head.children];
  const at = (test: (el: Element) => boolean) => children.findIndex(test);
  const is = (tag: string, attr?: string, value?: string) => (el: Element) =>
    el.tagName.toLowerCase() === tag && (attr === undefined || el.getAttribute(attr) === (value ?? el.getAttribute(attr)));

  it('opens its head in the order the boot needs', () => {
    const order = [
      at(is('meta', 'charset', 'utf-8')),
      at(is('meta', 'name', 'viewport')),
      at(is('meta', 'name', 'theme-color')),
      at(is('link', 'rel', 'icon')),
      at(is('link', 'rel', 'apple-touch-icon')),
      at(is('link', 'rel', 'preconnect')),
      at(is('link', 'rel', 'dns-prefetch')),
      at(is('script', 'src', '/shell-boot.js')),
      at(is('script', 'src', '/accent-boot.js')),
      at(is('meta', 'http-equiv', 'content-security-policy')),
      at(is('link', 'rel', 'modulepreload')),
      at(is('style')),
      at((el) => is('link', 'rel', 'stylesheet')(el))
    ];
    expect(order.every((i) => i >= 0), `missing in ${order}`).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(order[0]).toBe(0);
    expect(doc.querySelector('meta[name="viewport"]')!.getAttribute('content')).toBe('width=device-width,initial-scale=1,viewport-fit=cover');
    expect(doc.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe('#070809');
    // Nothing but the two boot scripts runs before the policy.
    expect(children.slice(0, order[9]).filter(is('script'))).toHaveLength(2);
    expect(doc.head.querySelectorAll('style')).toHaveLength(1);
  });

  it('loads the boot scripts as classic, parser-blocking scripts', () => {
    for (const src of ['/shell-boot.js', '/accent-boot.js']) {
      const script = doc.querySelector(`script[src="${src}"]`)!;
      expect(script.getAttributeNames()).toEqual(['src']);
      expect(script.textContent).toBe('');
    }
  });

  it('carries the policy with the hash of its own start script', () => {
    const policy = doc.querySelector('meta[http-equiv="content-security-policy"]')!.getAttribute('content')!;
    const directives = Object.fromEntries(
      policy.split(';').map((d) => {
        const [name, ...sources] = d.trim().split(/\s+/);
        return [name, sources];
      })
    );
    const inline = [...doc.querySelectorAll('script:not([src])')];
    expect(inline).toHaveLength(1);
    expect(inline[0].parentElement!.parentElement).toBe(doc.body);
    const hash = createHash('sha256').update(inline[0].textContent!, 'utf8').digest('base64');
    expect(hash).toHaveLength(44);
    expect(directives).toEqual({
      'default-src': ["'self'"],
      'frame-src': [
        "'self'",
        PUBLIC,
        'https://www.youtube-nocookie.com',
        'https://open.spotify.com',
        'https://w.soundcloud.com',
        'https://bandcamp.com',
        'https://embed.music.apple.com'
      ],
      'worker-src': ["'self'", 'blob:'],
      'connect-src': ["'self'", 'https:', 'wss:'],
      'font-src': ["'self'"],
      'img-src': ["'self'", 'data:', 'blob:', 'https:'],
      'manifest-src': ["'self'"],
      'media-src': ["'self'", 'blob:', 'https:'],
      'object-src': ["'none'"],
      'script-src': ["'self'", 'https://static.cloudflareinsights.com', `'sha256-${hash}'`],
      'style-src': ["'self'", "'unsafe-inline'"],
      'base-uri': ["'self'"],
      'form-action': ["'self'"]
    });
  });

  it('holds the desktop components’ style sheets inline, each with a disabled link for the module loader', () => {
    const style = doc.querySelector('head style')!.textContent!;
    const disabled = [...doc.querySelectorAll('link[rel="stylesheet"][disabled]')];
    for (const link of disabled) {
      expect(link.getAttribute('media')).toBe('(max-width: 0)');
      const path = link.getAttribute('href')!.replace(/^\.?\//, '');
      const css = read(path).toString('utf8').trim();
      expect(style).toContain(css);
    }
    const names = disabled.map((l) => l.getAttribute('href')!.split('/').pop());
    expect(names).toEqual(expect.arrayContaining([expect.stringMatching(/^DesktopIntro\./), expect.stringMatching(/^DesktopShell\./)]));
    expect(style).toMatch(/\.desktop-intro\.[\w-]+\{position:fixed/);
    expect(style).toContain('di-scan');
    const prefixed = file === '200.html' ? /^\/_app\/immutable\// : /^\.\/_app\/immutable\//;
    for (const link of doc.querySelectorAll('link[rel="modulepreload"], link[rel="stylesheet"]')) {
      expect(link.getAttribute('href')).toMatch(prefixed);
    }
  });
});

it('ships the logo as a 960 by 615 WebP image with transparency', () => {
  const webp = read('qn-mark.webp');
  expect(webp.toString('latin1', 0, 4)).toBe('RIFF');
  expect(webp.toString('latin1', 8, 12)).toBe('WEBP');
  const chunk = webp.toString('latin1', 12, 16);
  let size: [number, number, boolean];
  if (chunk === 'VP8L') {
    expect(webp[20]).toBe(0x2f);
    const bits = webp.readUInt32LE(21);
    size = [(bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1, ((bits >>> 28) & 1) === 1];
  } else {
    expect(chunk).toBe('VP8X');
    size = [webp.readUIntLE(24, 3) + 1, webp.readUIntLE(27, 3) + 1, (webp[20] & 0x10) !== 0];
  }
  expect(size).toEqual([960, 615, true]);
  expect(PAGES).toEqual(expect.arrayContaining(['index.html', 'settings.html', '200.html']));
});
