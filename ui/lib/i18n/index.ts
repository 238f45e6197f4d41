// Interface texts: `t` through i18next, and `translateMessage`, a direct lookup in
// `uiMessages` (its keys are Chinese source texts holding ":" and ".", which i18next
// would read as namespace and key separators).
import i18next from 'i18next';
import { useEffect, useSyncExternalStore } from 'react';
import { initReactI18next } from 'react-i18next';
import { enUS, type Dictionary } from './en-US';
import { zhCN } from './zh-CN';

export type Language = 'en-US' | 'zh-CN';
export const LANGUAGES: readonly Language[] = ['en-US', 'zh-CN'];
export const DEFAULT_LANGUAGE: Language = 'en-US';
export const DICTIONARIES: Record<Language, Dictionary> = { 'en-US': enUS, 'zh-CN': zhCN };
// Where i18next's language detection would keep the last language.
export const I18NEXT_STORAGE_KEY = 'i18nextLng';

export function normalizeLanguage(value: unknown): Language | null {
  if (typeof value !== 'string') return null;
  const text = value.trim().toLowerCase();
  const matches = (prefix: string) =>
    text.startsWith(prefix) && (text.length === 2 || text[2] === '-' || text[2] === '_');
  if (matches('en')) return 'en-US';
  if (matches('zh')) return 'zh-CN';
  return null;
}

export function startLanguage(storage: Pick<Storage, 'getItem'> | null | undefined = safeLocalStorage()): Language {
  try {
    if (!storage) return DEFAULT_LANGUAGE;
    return (
      normalizeLanguage(storage.getItem('language')) ??
      normalizeLanguage(storage.getItem(I18NEXT_STORAGE_KEY)) ??
      DEFAULT_LANGUAGE
    );
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

let initialised = false;
export function initI18n(language: Language = startLanguage()) {
  if (!initialised) {
    initialised = true;
    void i18next.use(initReactI18next).init({
      resources: {
        'en-US': { translation: enUS },
        'zh-CN': { translation: zhCN },
      },
      lng: language,
      fallbackLng: 'en-US',
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
    });
  }
  return i18next;
}

export const i18n = initI18n();

// The pages' texts (see page-texts.ts): every page's code and whatever shows page texts
// outside a page waits for them; the shell starts loading them once it has mounted.
let pageTexts: Promise<void> | null = null;
let pageTextsLoaded = false;
const pageTextsWaiters = new Set<() => void>();
export function loadPageTexts(): Promise<void> {
  pageTexts ??= import('./page-texts')
    .then((m) => {
      m.installPageTexts(DICTIONARIES, i18n);
      pageTextsLoaded = true;
      pageTextsWaiters.forEach((wake) => wake());
    })
    .catch((error: unknown) => {
      pageTexts = null; // a later page load tries again
      throw error;
    });
  return pageTexts;
}

// Whether the pages' texts are in, for what a route draws before its own code (which
// waits for them anyway): a text drawn earlier would show its raw key, and i18next does
// not redraw a component when texts are added.
export function usePageTextsLoaded(): boolean {
  const loaded = useSyncExternalStore(
    (wake) => {
      pageTextsWaiters.add(wake);
      return () => pageTextsWaiters.delete(wake);
    },
    () => pageTextsLoaded,
    () => false,
  );
  useEffect(() => {
    if (!loaded) void loadPageTexts().catch(() => undefined);
  }, [loaded]);
  return loaded;
}

// A module of page code together with the texts it shows.
export function withPageTexts<T>(code: Promise<T>): Promise<T> {
  return Promise.all([code, loadPageTexts()]).then(([module]) => module);
}

export function currentLanguage(): Language {
  return (
    normalizeLanguage(i18n.resolvedLanguage) ?? normalizeLanguage(i18n.language) ?? DEFAULT_LANGUAGE
  );
}

export function t(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}

export function fillPlaceholders(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(/\{\{\s*([^{}\s]+)\s*\}\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = values[name];
    return value === null || value === undefined ? '' : String(value);
  });
}

export function translateMessage(source: string, values?: Record<string, unknown>): string {
  const own = DICTIONARIES[currentLanguage()].uiMessages as Record<string, string>;
  const english = enUS.uiMessages as Record<string, string>;
  const text = Object.prototype.hasOwnProperty.call(own, source)
    ? own[source]
    : Object.prototype.hasOwnProperty.call(english, source)
      ? english[source]
      : source;
  return fillPlaceholders(text, values);
}

export async function changeLanguage(language: Language) {
  await i18n.changeLanguage(language);
  try {
    window.localStorage.setItem('language', language);
  } catch {
    // the choice still holds for this document
  }
}

// Every leaf key of a dictionary, as dotted paths.
export function dictionaryKeys(tree: object, prefix = ''): string[] {
  const keys: string[] = [];
  for (const [name, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${name}` : name;
    if (value && typeof value === 'object') keys.push(...dictionaryKeys(value, path));
    else keys.push(path);
  }
  return keys;
}
