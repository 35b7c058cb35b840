import "./styles/theme.css";
import "./app/main.css";
import "./app/collections.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RouterProvider, createBrowserRouter } from "react-router-dom";
import "./i18n";
import { NoticeHost } from "./ui/NoticeHost";
import { ROUTES } from "./app/routes";
import { PROVIDER_FUTURE, ROUTER_FUTURE } from "./lib/router";

const router = createBrowserRouter(ROUTES, { basename: "/", future: ROUTER_FUTURE });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RouterProvider router={router} future={PROVIDER_FUTURE} />
  </StrictMode>,
);
// Notices sit above every dialog of the application.
createRoot(document.getElementById("alert")!).render(<NoticeHost />);
