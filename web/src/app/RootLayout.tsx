import { useEffect, useState } from "react";
import { Outlet, useLocation, useNavigate } from "react-router-dom";
import { AppStore, useApp } from "../stores/app";
import { AuthStore, useAuth } from "../stores/auth";
import { ImageActionStore } from "../stores/imageAction";
import { connect } from "./connect";
import { StatusBar } from "./StatusBar";

function Splash() {
  return (
    <div className="splash" data-testid="splash">
      <span>TESVANI</span>
    </div>
  );
}

export function RootLayout() {
  const navigate = useNavigate();
  const location = useLocation();
  const ready = useApp((s) => s.status.ready);
  const authed = useAuth((s) => s.authed);
  // The start-up's destination; the routes show only once the router has arrived there, so that
  // neither the index redirect nor a view opened by a deep link runs on the way.
  const [target, setTarget] = useState<string | null>(null);
  const [landed, setLanded] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      await connect();
      AppStore.readyCheck();
      const ok = await AuthStore.check();
      if (!live) return;
      const to = ok ? "/home" : "/login";
      setTarget(to);
      navigate(to, { replace: true });
    })();
    return () => {
      live = false;
    };
  }, [navigate]);

  useEffect(() => {
    if (!landed && target !== null && location.pathname === target) setLanded(true);
  }, [landed, target, location.pathname]);

  useEffect(() => {
    ImageActionStore.unselect();
  }, [location.pathname]);

  if (!ready || !landed) return <Splash />;
  return (
    <div className="root-layout">
      <div className="root-page">
        <Outlet />
      </div>
      {authed && <StatusBar />}
    </div>
  );
}
