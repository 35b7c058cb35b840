import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { ModelsStore, useModels } from "../stores/models";

/** The features whose models the notice can name. */
export type ModelFeature =
  | "content_search"
  | "image_search"
  | "face_search"
  | "tagging"
  | "classification"
  | "group_by_image"
  | "group_by_semantics"
  | "similar"
  | "faces";

/** The models each feature needs. */
export const FEATURE_MODELS: Record<ModelFeature, string[]> = {
  content_search: ["text_embedding", "tokenizer"],
  image_search: ["image_feature"],
  face_search: ["face_detector", "face_embedder"],
  tagging: ["tagger"],
  classification: ["text_embedding", "tokenizer", "image_embedding"],
  group_by_image: ["image_feature"],
  // Compares stored vectors: no model runs.
  group_by_semantics: [],
  similar: ["image_feature"],
  faces: ["face_detector", "face_embedder"],
};

/** Whether a feature can run: false once the list says one of its models is missing. */
export function useFeatureAvailable(feature: ModelFeature): boolean {
  const models = useModels((s) => s.models);
  return !models?.some((m) => FEATURE_MODELS[feature].includes(m.id) && !m.present);
}

/** The file of the light face detector the program carries, used when the named one is absent. */
export const LIGHT_FACE_DETECTOR = "fr_detect.onnx";

/** A line saying that faces are found by the light detector, and which file replaces it; nothing
 * while the named detector (or no detector) is there. */
export function FaceDetectorNote() {
  const { t } = useTranslation();
  const models = useModels((s) => s.models);
  const folder = useModels((s) => s.folder);
  useEffect(() => void ModelsStore.load(), []);
  const detector = models?.find((m) => m.id === "face_detector");
  if (!detector?.present || detector.in_use !== LIGHT_FACE_DETECTOR) return null;
  return (
    <div className="model-note muted" data-testid="face-detector-note">
      {t("face_detector_light", { file: LIGHT_FACE_DETECTOR, named: detector.file, folder })}
    </div>
  );
}

/** One notice naming the first missing model of a feature and where to put its file; nothing when
 * every model is there. The list is read anew each time the notice appears. */
export function ModelNotice(props: { feature: ModelFeature }) {
  const { t } = useTranslation();
  const models = useModels((s) => s.models);
  const folder = useModels((s) => s.folder);
  useEffect(() => void ModelsStore.load(), []);
  // Named in the feature's own order, as the server names the first one it lacks.
  const missing = FEATURE_MODELS[props.feature].map((id) => models?.find((m) => m.id === id)).find((m) => m && !m.present);
  if (!missing) return null;
  return (
    <div className="model-notice" role="status" data-testid="model-notice">
      {t("model_notice", { feature: t(`model_feature_${props.feature}`), model: t(`model_name_${missing.id}`), file: missing.file, folder })}
      {props.feature === "content_search" && <div>{t("model_notice_words_only")}</div>}
    </div>
  );
}
