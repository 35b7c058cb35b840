import { useEffect, useRef } from "react";
import { Outlet, useNavigate } from "react-router-dom";
import { ShareStore, useShare } from "./store";

export const LOCK_EVENT = "share_page.lock";

export function Spinner(props: { size?: number }) {
  const size = props.size ?? 32;
  return <div className="share-spinner" role="progressbar" style={{ width: size, height: size }} />;
}

/** Loads what the address asks for, then shows the route; the password overlay's lock keeps
 * the body from scrolling. */
export function ShareRoot() {
  const ready = useShare((s) => s.ready);
  const navigate = useNavigate();
  const started = useRef(false);
  useEffect(() => {
    if (ready || started.current) return;
    started.current = true;
    ShareStore.init()
      .then((route) => navigate(route, { replace: true }))
      .catch((error) => {
        console.error("Initialization failed:", error);
        navigate("/error");
      });
  }, [ready, navigate]);
  useEffect(() => {
    const lock = (event: Event) => {
      const detail = (event as CustomEvent<{ lock: boolean }>).detail;
      document.body.style.overflow = detail?.lock ? "hidden" : "auto";
    };
    window.addEventListener(LOCK_EVENT, lock);
    return () => {
      window.removeEventListener(LOCK_EVENT, lock);
      document.body.style.overflow = "auto";
    };
  }, []);
  if (!ready) {
    return (
      <div className="share-loading">
        <Spinner size={72} />
      </div>
    );
  }
  return <Outlet />;
}

export function RouteError() {
  return (
    <div className="share-error" role="alert">
      <h1>Oops!</h1>
      <p>Sorry, an unexpected error has occurred.</p>
    </div>
  );
}
