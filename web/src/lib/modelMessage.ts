import i18next from "i18next";

// The server names a missing model in English ("<feature> needs the <model> model (<file>), which
// is not installed: put it in <folder>"); shown as it comes, a Chinese user would read English.
const MISSING = /^(.+) needs the (.+) model \((.+)\), which is not installed: put it in (.+)$/;

// The server's feature names and the interface's own.
const FEATURES: Record<string, string> = {
  "Search by meaning": "content_search",
  "Image search by a picture": "image_search",
  "Face search": "face_search",
  "AI tagging": "tagging",
  "Classification by description": "classification",
  "Grouping by image": "group_by_image",
  "Grouping by meaning": "group_by_semantics",
  "Similar groups": "similar",
  "Blur detection": "blur",
};

// Fixed texts of the server, written in Chinese, and the keys of the interface's own.
const SERVER_TEXTS: Record<string, string> = {
  "账号或密码错误!": "login_page_wrong_credentials",
};

/** A server message that names a missing model, or a fixed text of the server, in the page's
 * language; any other as it is. */
export function localModelMessage(message: string): string {
  const fixed = SERVER_TEXTS[message];
  if (fixed) return i18next.t(fixed);
  const found = MISSING.exec(message);
  if (!found) return message;
  const [, feature, name, file, folder] = found;
  const featureKey = FEATURES[feature];
  const model = name === "text embedding tokenizer" ? "tokenizer" : name.replaceAll(" ", "_");
  if (!featureKey || !i18next.exists(`model_name_${model}`)) return message;
  return i18next.t("model_notice", { feature: i18next.t(`model_feature_${featureKey}`), model: i18next.t(`model_name_${model}`), file, folder });
}
