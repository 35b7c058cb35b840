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
  const [checked, setChecked] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      await connect();
      AppStore.readyCheck();
      const ok = await AuthStore.check();
      if (!live) return;
      setChecked(true);
      navigate(ok ? "/home" : "/login", { replace: true });
    })();
    return () => {
      live = false;
    };
  }, [navigate]);

  useEffect(() => {
    ImageActionStore.unselect();
  }, [location.pathname]);

  if (!ready || !checked) return <Splash />;
  return (
    <div className="root-layout">
      <div className="root-page">
        <Outlet />
      </div>
      {authed && <StatusBar />}
    </div>
  );
}
