import "./styles/theme.css";
import "./share/share.css";
import { createRoot } from "react-dom/client";
import { RouterProvider, createHashRouter } from "react-router-dom";
import "./i18n";
import { setPlaceNamesRoute } from "./lib/placeNames";
import { NoticeHost } from "./ui/NoticeHost";
import { SHARE_ROUTES } from "./share/routes";
import { PROVIDER_FUTURE, ROUTER_FUTURE } from "./lib/router";

setPlaceNamesRoute("/endpoint/utils/place/names");
createRoot(document.getElementById("root")!).render(<RouterProvider router={createHashRouter(SHARE_ROUTES, { future: ROUTER_FUTURE })} future={PROVIDER_FUTURE} />);
createRoot(document.getElementById("alert")!).render(<NoticeHost />);
