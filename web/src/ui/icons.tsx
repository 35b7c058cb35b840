// Line icons drawn for this interface (24 x 24 grid, stroke in the current colour).
import type { ReactNode } from "react";

const PATHS: Record<string, ReactNode> = {
  menu: <path d="M4 6h16M4 12h16M4 18h16" />,
  plus: <path d="M12 5v14M5 12h14" />,
  compact: <path d="M15 6l-6 6 6 6" />,
  expand: <path d="M9 6l6 6-6 6" />,
  select: <path d="M4 4h7v7H4zM13 13h7v7h-7zM13 4h7v7h-7z" />,
  all: <path d="M4 5h16v14H4zM4 15l5-5 4 4 3-3 4 4" />,
  album: <path d="M5 4h11l3 3v13H5zM9 4v6l2-1.5L13 10V4" />,
  tag: <path d="M3 12V4h8l10 10-8 8zM7.5 7.5h.01" />,
  copy: <path d="M8 8h12v12H8zM4 16V4h12" />,
  trash: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />,
  person: <path d="M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21c1-4 4-6 8-6s7 2 8 6" />,
  geo: <path d="M12 21s7-6 7-11a7 7 0 0 0-14 0c0 5 7 11 7 11zM12 12.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z" />,
  timeline: <path d="M12 7v5l3 3M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z" />,
  group: <path d="M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM16.5 13v7M13 16.5h7" />,
  folder: <path d="M3 6h6l2 2h10v11H3z" />,
  refresh: <path d="M20 12a8 8 0 1 1-2.3-5.6M20 4v5h-5" />,
  ai: <path d="M12 3l2 5 5 2-5 2-2 5-2-5-5-2 5-2zM19 15l1 2 2 1-2 1-1 2-1-2-2-1 2-1z" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  spinner: <path d="M12 3a9 9 0 1 0 9 9" />,
  check: <path d="M5 12l5 5 9-10" />,
  tasks: <path d="M4 6h10M4 12h16M4 18h7" />,
  download: <path d="M12 4v12M6 10l6 6 6-6M4 20h16" />,
  log: <path d="M6 3h9l4 4v14H6zM9 11h7M9 15h7" />,
  mail: <path d="M3 6h18v12H3zM3 6l9 7 9-7" />,
  chevron: <path d="M9 6l6 6-6 6" />,
  home: <path d="M3 11l9-7 9 7M5 10v10h14V10" />,
  search: <path d="M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM21 21l-5-5" />,
  image: <path d="M4 5h16v14H4zM8.5 10a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3zM20 15l-5-5L5 19" />,
  face: <path d="M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM9 10h.01M15 10h.01M8.5 15c1 1.2 2.2 1.8 3.5 1.8s2.5-.6 3.5-1.8" />,
  rotate: <path d="M4 12a8 8 0 1 0 2.3-5.6M4 4v5h5" />,
  info: <path d="M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 8h.01" />,
  exif: <path d="M4 7h4l2-3h4l2 3h4v12H4zM12 16a3 3 0 1 0 0-6 3 3 0 0 0 0 6z" />,
  zoom: <path d="M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM21 21l-5-5M8 11h6" />,
  left: <path d="M15 6l-6 6 6 6" />,
  right: <path d="M9 6l6 6-6 6" />,
  blur: <path d="M12 3s6 6.5 6 11a6 6 0 0 1-12 0c0-4.5 6-11 6-11z" />,
  share: <path d="M18 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM6 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM18 22a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM8.6 13.5l6.8 4M15.4 6.5l-6.8 4" />,
  star: <path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />,
};

export function Icon(props: { name: keyof typeof PATHS | string; size?: number; className?: string; spin?: boolean }) {
  const size = props.size ?? 16;
  return (
    <svg
      className={`icon ${props.spin ? "icon-spin" : ""} ${props.className ?? ""}`}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {PATHS[props.name]}
    </svg>
  );
}
