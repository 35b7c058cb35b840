// Place texts are stored with the Chinese name of a place wherever the place data has one; an
// interface in another language shows them with the names the data gives in English. The server
// translates each text once; the page keeps what it was told.
import { useEffect } from "react";
import { create } from "zustand";
import { useTranslation } from "react-i18next";
import { api } from "./api";

const usePlaceTexts = create<{ english: Record<string, string> }>(() => ({ english: {} }));

let route = "/api/utils/place/names";
const asked = new Set<string>();
let waiting: string[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

/** The share page asks its own public route. */
export function setPlaceNamesRoute(path: string) {
  route = path;
}

function ask(texts: string[]) {
  for (const text of texts) {
    if (!text || asked.has(text)) continue;
    asked.add(text);
    waiting.push(text);
  }
  if (timer !== null || waiting.length === 0) return;
  // One request for the texts of one render.
  timer = setTimeout(() => {
    timer = null;
    const sent = waiting;
    waiting = [];
    api
      .post<Record<string, string>>(route, { texts: sent })
      .then((answer) => {
        if (answer && typeof answer === "object") usePlaceTexts.setState((s) => ({ english: { ...s.english, ...answer } }));
      })
      // Unanswered texts may be asked again later.
      .catch(() => sent.forEach((text) => asked.delete(text)));
  }, 0);
}

const chinese = (language: string) => language.toLowerCase().startsWith("zh");

/** Shows place texts in the interface's language: `name(text)` gives the text to show. */
export function usePlaceNames(texts: Array<string | null | undefined>): (text: string | null | undefined) => string {
  const { i18n } = useTranslation();
  const english = usePlaceTexts((s) => s.english);
  const wanted = !chinese(i18n.language);
  const key = texts.filter(Boolean).join("\u0000");
  useEffect(() => {
    if (wanted) ask(texts.filter((t): t is string => !!t));
    // `key` holds the texts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, key]);
  return (text) => {
    if (!text) return "";
    return wanted ? (english[text] ?? text) : text;
  };
}
