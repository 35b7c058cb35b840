import { create } from "zustand";

export type SelectType = "" | "ctrl" | "alt" | "shift";

export interface SelectedItem {
  path: string;
  size: number;
  width: number;
  height: number;
}

// The selection of the photo grid; the grid fills `last` and the selected positions.
interface ImageActionState {
  type: SelectType;
  selected: number[];
  last: SelectedItem | null;
  multiPage: boolean;
  ids: number[];
}

export const useImageAction = create<ImageActionState>(() => ({ type: "", selected: [], last: null, multiPage: false, ids: [] }));

export const ImageActionStore = {
  get: useImageAction.getState,
  setType: (type: SelectType) => useImageAction.setState({ type }),
  select_index(index: number) {
    const { type, selected } = useImageAction.getState();
    if (type === "ctrl" || type === "alt" || type === "shift") useImageAction.setState({ selected: [...selected, index] });
    else useImageAction.setState({ selected: [index] });
  },
  unselect: () => useImageAction.setState({ selected: [], last: null }),
  toggleMultiPage: () => useImageAction.setState((s) => ({ multiPage: !s.multiPage })),
  clearIds: () => useImageAction.setState({ ids: [] }),
};
