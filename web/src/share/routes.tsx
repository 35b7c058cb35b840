import { Navigate, type RouteObject } from "react-router-dom";
import { AlbumList } from "./AlbumList";
import { AlbumView } from "./AlbumView";
import { RouteError, ShareRoot } from "./Root";

// The share page's routes live in the address fragment, so the query with `album` and `code`
// stays as it is.
export const SHARE_ROUTES: RouteObject[] = [
  {
    path: "/",
    element: <ShareRoot />,
    errorElement: <RouteError />,
    children: [
      { index: true, element: <Navigate to="/albums" replace /> },
      { path: "albums", element: <AlbumList /> },
      { path: "album", element: <AlbumView /> },
      { path: "empty", element: <div className="share-page" /> },
    ],
  },
];
