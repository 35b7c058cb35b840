import "./styles/theme.css";
import "./app/main.css";
import "./app/collections.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { RouterProvider, createBrowserRouter } from "react-router-dom";
import "./i18n";
import { NoticeHost } from "./ui/NoticeHost";
import { ROUTES } from "./app/routes";

const router = createBrowserRouter(ROUTES, { basename: "/" });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RouterProvider router={router} />
  </StrictMode>,
);
// Notices sit above every dialog of the application.
createRoot(document.getElementById("alert")!).render(<NoticeHost />);
