// Boot scripts, theme colour, appearance and background.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyAppearance,
  applyBackground,
  applyThemeColor,
  backgroundAddress,
  backgroundRules,
  BOOT_EARLY_THEME,
  BOOT_LEGACY_KEYS,
  darker,
  hslTriplet,
  lighter,
  parseHexColor,
} from '../lib/theme';

beforeEach(() => {
  localStorage.clear();
  document.head.innerHTML = '';
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
  document.body.className = '';
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('boot scripts', () => {
  it('move every old key to the new prefix without overwriting a new one', () => {
    localStorage.setItem('pernwick-x', '1');
    localStorage.setItem('pernwick-y', '2');
    localStorage.setItem('quorvi-y', '3');
    localStorage.setItem('other', '4');
    new Function(BOOT_LEGACY_KEYS)();
    expect(localStorage.getItem('quorvi-x')).toBe('1');
    expect(localStorage.getItem('quorvi-y')).toBe('3');
    expect(localStorage.getItem('other')).toBe('4');
    expect(Object.keys(localStorage).filter((k) => k.startsWith('pernwick-'))).toEqual([]);
  });

  it('swallow storage errors', () => {
    const spy = vi.spyOn(Storage.prototype, 'key').mockImplementation(() => {
      throw new Error('denied');
    });
    localStorage.setItem('pernwick-a', '1');
    expect(() => new Function(BOOT_LEGACY_KEYS)()).not.toThrow();
    spy.mockRestore();
  });

  it('paint the stored theme, else the system preference', () => {
    window.matchMedia = ((q: string) => ({ matches: q.includes('dark') })) as unknown as typeof window.matchMedia;
    localStorage.setItem('quorvi-resolved-theme', 'light');
    new Function(BOOT_EARLY_THEME)();
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(document.body.classList.contains('theme-light')).toBe(true);
    document.documentElement.className = '';
    document.body.className = '';
    localStorage.setItem('quorvi-resolved-theme', 'system');
    new Function(BOOT_EARLY_THEME)();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.style.colorScheme).toBe('dark');
  });
});

describe('theme colour', () => {
  it.each(['#ff0000', 'FF0000', '#Ff0000', 'ff0000'])('reads %s as pure red', (text) => {
    const c = parseHexColor(text)!;
    expect(c).toEqual({ r: 255, g: 0, b: 0 });
    expect(hslTriplet(c)).toBe('0 100% 50%');
    expect(darker(c)).toEqual({ r: 216, g: 0, b: 0 });
    expect(lighter(c)).toEqual({ r: 255, g: 234, b: 234 });
  });

  it.each(['zzz', '#fff', '#12345', '#1234567', '', 42, null])('refuses %s', (value) => {
    expect(parseHexColor(value)).toBeNull();
    expect(applyThemeColor(value)).toBe(false);
    expect(document.getElementById('theme-color-override')).toBeNull();
  });

  it('sets the variables and one override element', () => {
    expect(applyThemeColor('FF0000')).toBe(true);
    expect(applyThemeColor('#00ff00')).toBe(true);
    const root = document.documentElement.style;
    expect(root.getPropertyValue('--theme-color-rgb')).toBe('0, 255, 0');
    expect(root.getPropertyValue('--primary')).toBe('120 100% 50%');
    expect(root.getPropertyValue('--ring')).toBe('120 100% 50%');
    expect(document.querySelectorAll('#theme-color-override')).toHaveLength(1);
    expect(hslTriplet(parseHexColor('#2563eb')!)).toBe('221 83% 53%');
  });
});

describe('appearance and background', () => {
  it('applies known modes and counts others as dynamic', () => {
    applyAppearance('solid');
    applyAppearance('mica');
    expect(document.body.className).toBe('appearance-dynamic');
    expect(document.body.dataset.appearanceMode).toBe('dynamic');
  });

  it('takes the image data, else the file address, without quoting characters', () => {
    expect(backgroundAddress({ imageData: 'data:image/png;base64,AA"(\')\\', imagePath: 'x' })).toBe(
      'data:image/png;base64,AA',
    );
    expect(backgroundAddress({ imageData: null, imagePath: 'C:\\pics\\a (1).png' })).toBe('file:///C:/pics/a 1.png');
    expect(backgroundAddress({})).toBeNull();
    expect(applyBackground({ opacity: 50 })).toBe(false);
  });

  it('blurs under a white layer, blurs alone, or fades', () => {
    const layered = backgroundRules('a', 40, 8);
    expect(layered).toContain('blur(8px)');
    expect(layered).toContain('scale(1.1)');
    expect(layered).toContain('rgba(255, 255, 255, 0.6)');
    const blurred = backgroundRules('a', 100, 8);
    expect(blurred).toContain('blur(8px)');
    expect(blurred).not.toContain('rgba(255, 255, 255');
    const plain = backgroundRules('a', 100, 0);
    expect(plain).toContain('opacity: 1;');
    expect(plain).not.toContain('blur');
    expect(applyBackground({ imageData: 'data:x', opacity: 30, blur: 0 })).toBe(true);
    expect(document.getElementById('custom-background-style')!.textContent).toContain('opacity: 0.3;');
  });
});

describe('accents of the pages', () => {
  // Every accent reads the theme colour's variables; a fixed blue of a page's own never
  // follows the colour the user picked.
  it('write no fixed blue colour classes', () => {
    const root = join(dirname(fileURLToPath(import.meta.url)), '..');
    const files = (dir: string): string[] =>
      readdirSync(join(root, dir), { withFileTypes: true }).flatMap((entry) => {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) return files(path);
        return /\.(tsx?|css)$/.test(entry.name) ? [path] : [];
      });
    const fixed = /\b(?:[a-z]+:)*(?:bg|text|border|ring|outline|from|via|to|fill|stroke|shadow|accent|divide|decoration)-(?:blue|sky|indigo)-\d{2,3}\b/g;
    const found = ['app', 'components', 'routes', 'lib'].flatMap(files).flatMap((path) =>
      [...readFileSync(join(root, path), 'utf8').matchAll(fixed)].map((m) => `${path}: ${m[0]}`),
    );
    expect(found).toEqual([]);
  });
});
