import { create } from "zustand";
import { api } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import { registerRefresher } from "./refresh";
import type { Photo } from "./imageAction";

export interface Face {
  id: number;
  file_hash?: string;
  person_id?: number | null;
  features?: number[] | null;
  b_box?: { x1: number; y1: number; x2: number; y2: number; confidence?: number } | null;
  confidence?: number;
  path?: string | null;
  thumbnail_url?: string;
}

// The faces of the photo in the viewer, and the faces preselected for a person.
interface FaceState {
  selected: { face_id: number[]; person_id: number | null };
  currents: Face[];
  faces: Face[];
  // The face reassignment dialog: open flag, chosen faces and target person.
  assignment: { show: boolean; face_id: number[]; person_id: number | null };
}

export const useFaces = create<FaceState>(() => ({
  selected: { face_id: [], person_id: null },
  currents: [],
  faces: [],
  assignment: { show: false, face_id: [], person_id: null },
}));

/** A face's picture: its stored crop. */
export function faceUrl(face: Face): string | undefined {
  return face.path ? thumbnailUrl(face.path, false, 0) : undefined;
}

export const FaceStore = {
  get: useFaces.getState,
  async load(photo: Pick<Photo, "file_hash" | "rgba_hash">): Promise<Face[]> {
    const params: Record<string, string | number> = { limit: -1, file_hash: photo.file_hash };
    if (photo.rgba_hash) params.rgba_hash = photo.rgba_hash;
    const rows = await api.get<Face[]>("/api/faces", { params });
    const faces = (Array.isArray(rows) ? rows : []).map((f) => ({ ...f, thumbnail_url: faceUrl(f) }));
    const chosen = useFaces.getState().selected.face_id;
    useFaces.setState({ faces, currents: faces.filter((f) => chosen.includes(f.id)) });
    return faces;
  },
  select: (face: Face) => useFaces.setState({ currents: [face] }),
  unselect: () => useFaces.setState({ currents: [] }),
  preselect: (ids: number[]) => useFaces.setState((s) => ({ selected: { ...s.selected, face_id: ids } })),
  async preselect_person(personId: number, keep = false) {
    const rows = await api.get<Face[]>("/api/faces", { params: { limit: -1, person_id: personId } });
    const ids = (Array.isArray(rows) ? rows : []).map((f) => f.id);
    useFaces.setState((s) => ({ selected: { face_id: ids, person_id: keep ? personId : s.selected.person_id } }));
  },
  updataAssignment: (fields: Partial<FaceState["assignment"]>) => useFaces.setState((s) => ({ assignment: { ...s.assignment, ...fields } })),
  face_transfer: (face_id: number[], person_id: number | null, type: string) => api.post("/api/faces/face_transfer", { face_id, person_id, type }),
};

registerRefresher("face", (clear) => {
  if (clear) useFaces.setState({ selected: { face_id: [], person_id: null }, faces: [], currents: [] });
});
