import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./en.json";
import zh from "./zh-CN.json";

export const LANGUAGE_KEY = "tesvani_lng";
export const FALLBACK = "zh-CN";
export const LANGUAGES = [
  { value: "zh-CN", label: "中文" },
  { value: "en", label: "English" },
];
const TABLES = ["en", "zh-CN"];

function readCookie(name: string): string | null {
  for (const part of document.cookie.split(";")) {
    const [key, ...rest] = part.trim().split("=");
    if (key === name) return decodeURIComponent(rest.join("="));
  }
  return null;
}

function stored(storage: () => Storage): string | null {
  try {
    return storage().getItem(LANGUAGE_KEY);
  } catch {
    return null;
  }
}

/** The first language found: query "lng", cookie, local storage, session storage, the browser's
 * preferred languages, the page element's language. */
export function detectLanguage(): string {
  const found = [
    () => new URLSearchParams(window.location.search).get("lng"),
    () => readCookie(LANGUAGE_KEY),
    () => stored(() => window.localStorage),
    () => stored(() => window.sessionStorage),
    () => navigator.languages?.[0] ?? navigator.language,
    () => document.documentElement.lang,
  ];
  for (const probe of found) {
    const value = probe();
    if (value) return value;
  }
  return FALLBACK;
}

/** A table by full code, then by main part; a language without a table uses Chinese. */
export function matchLanguage(language: string): string {
  const exact = TABLES.find((t) => t.toLowerCase() === language.toLowerCase());
  if (exact) return exact;
  const main = language.split(/[-_]/)[0].toLowerCase();
  return TABLES.find((t) => t.toLowerCase() === main) ?? FALLBACK;
}

function remember(language: string) {
  try {
    window.localStorage.setItem(LANGUAGE_KEY, language);
  } catch {
    // storage may be off; the choice then lasts for the page
  }
}

const initial = matchLanguage(detectLanguage());
remember(initial);

// Keys are flat texts that may hold "." and ":", so neither separates anything.
i18next.use(initReactI18next).init({
  resources: { en: { translation: en }, "zh-CN": { translation: zh } },
  lng: initial,
  fallbackLng: FALLBACK,
  keySeparator: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
});

// Notice titles follow the page element's language.
document.documentElement.lang = initial;

export function changeLanguage(language: string) {
  remember(language);
  document.documentElement.lang = language;
  return i18next.changeLanguage(language);
}

export const t = (key: string, values?: Record<string, unknown>) => i18next.t(key, values ?? {}) as string;
export default i18next;
