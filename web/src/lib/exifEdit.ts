// A metadata edit as the page sends it: the library keeps the edit even where a photo's file
// could not take it, and the notice names those photos and why, in the page's language.
import { t } from "../i18n";
import { ApiError } from "./api";
import { Notices, defaultTitle } from "./notices";

export interface RefusedFile {
  id: number;
  path: string;
  reason: string;
  kind?: string;
}

const KINDS = ["unsupported_type", "unknown_type", "missing", "read_only", "too_large", "not_kept"];

/** The files an answer names as not written; none when it is another failure. */
export function refusedFiles(failure: unknown): RefusedFile[] | null {
  if (!(failure instanceof ApiError)) return null;
  const body = failure.body as { refused?: unknown } | undefined;
  return Array.isArray(body?.refused) ? (body.refused as RefusedFile[]) : null;
}

/** The notice's text: one line per photo, its file name and the reason. */
export function refusedNotice(files: RefusedFile[]): string {
  const lines = files.map((file) => {
    const name = file.path.split(/[\\/]/).pop() || file.path;
    const reason = file.kind && KINDS.includes(file.kind) ? t(`exif_refused_${file.kind}`) : file.reason;
    return `${name}: ${reason}`;
  });
  return [t("exif_refused_intro", { count: files.length }), ...lines].join("\n");
}

/** Sends the edit. Resolves when the library took it, whether or not every file did (a notice
 * then names the files left as they were); throws for any other failure. */
export async function sendExifEdit(call: Promise<unknown>): Promise<void> {
  try {
    await Notices.unwrap(call, { allows: ["success"] });
  } catch (failure) {
    const refused = refusedFiles(failure);
    if (!refused) {
      Notices.toast(failure instanceof Error && failure.message ? failure.message : defaultTitle("error"), { type: "error" });
      throw failure;
    }
    Notices.error(refusedNotice(refused), t("exif_refused_title"));
  }
}
