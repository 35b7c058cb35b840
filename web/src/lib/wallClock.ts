// A photo's date taken is the camera's own clock: its stored text starts with that date and time,
// and the page shows them as they are, whatever the browser's time zone. Ranges sent for it carry
// the browser's clock with the browser's offset, so that the server can compare clocks too.

const CLOCK = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?/;

/** The date and clock a stored text shows, as a local Date with those fields; null when the text
 * does not start with "YYYY-MM-DDTHH:MM:SS". */
export function wallClock(text?: string | null): Date | null {
  const m = text ? CLOCK.exec(text) : null;
  if (!m) return null;
  const [Y, M, D, h, mi, s] = m.slice(1, 7).map(Number);
  const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
  const d = new Date(Y, M - 1, D, h, mi, s, ms);
  // Years below 100 would otherwise be read as 19xx.
  d.setFullYear(Y);
  return Number.isNaN(d.getTime()) ? null : d;
}

const pad = (n: number, w = 2) => String(Math.abs(n)).padStart(w, "0");

/** A moment as the browser's date and clock with its offset: "2024-06-08T00:00:00+02:00". */
export function localIso(d: Date): string {
  const offset = -d.getTimezoneOffset();
  const zone = `${offset < 0 ? "-" : "+"}${pad(Math.trunc(offset / 60))}:${pad(offset % 60)}`;
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`;
}
