import { useEffect, useRef, useState } from "react";
import { Outlet } from "react-router-dom";
import { AppStore } from "../stores/app";
import { useAuth } from "../stores/auth";
import { FolderStore } from "../stores/folders";
import { Sidebar } from "./Sidebar";
import { UpdateDialog, UpgradeNoticeDialog } from "./dialogs";
import { FolderPicker } from "../components/FolderPicker";
import { Exporter } from "../components/Exporter";
import { CompareDialog, PuzzleDialog } from "../components/Tools";

// Loads that other views' stores add as they land (albums, places).
export const homeLoads: Array<() => Promise<unknown>> = [];

export function HomeLayout() {
  const authed = useAuth((s) => s.authed);
  const [width, setWidth] = useState(200);
  const dragging = useRef(false);
  const column = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!authed) return;
    const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
    [...homeLoads.map((load) => load()), FolderStore.count(), AppStore.checkIndexed(), AppStore.checkUpdateable()].forEach(quiet);
  }, [authed]);

  if (!authed) return null;

  const move = (event: React.MouseEvent) => {
    if (!dragging.current || !column.current) return;
    const distance = event.clientX - column.current.getBoundingClientRect().left;
    if (distance > 100 && distance < 500) setWidth(distance);
  };
  return (
    <div className="home-layout" onMouseMove={move} onMouseUp={() => (dragging.current = false)}>
      <div className="home-sidebar" ref={column} style={{ width: width === 0 ? "auto" : width }}>
        <Sidebar onCompact={(compact) => setWidth(compact ? 0 : 200)} />
      </div>
      <div
        className="home-handle"
        onMouseDown={() => {
          if (width !== 0) dragging.current = true;
        }}
      />
      <div className="home-rule" />
      <main className="home-content">
        <Outlet />
      </main>
      <UpdateDialog />
      <UpgradeNoticeDialog />
      <FolderPicker />
      <Exporter />
      <CompareDialog />
      <PuzzleDialog />
    </div>
  );
}
