import type { RouteObject } from "react-router-dom";

// The album-share page's routes; its views register here as they land.
export const SHARE_ROUTES: RouteObject[] = [{ path: "/", element: <div className="share-page" /> }];
