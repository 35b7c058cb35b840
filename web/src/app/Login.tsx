import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { AuthStore, useAuth } from "../stores/auth";
import { reopenSocket } from "./connect";
import logo from "../assets/icon.svg";

export function Login() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const username = useAuth((s) => s.username);
  const password = useAuth((s) => s.password);
  const sharesOnly = useAuth((s) => s.sharesOnly);

  const submit = async () => {
    if (!username || !password) {
      Notices.toast(t("login_page_placeholder"), { type: "warning" });
      return;
    }
    try {
      await Notices.unwrap(AuthStore.login(), {
        loading: t("login_page_loading"),
        success: t("login_page_success"),
        error: t("login_page_error"),
      });
      reopenSocket();
      navigate("/home");
    } catch {
      // the notice shows why
    }
  };
  const onKey = (event: React.KeyboardEvent) => event.key === "Enter" && submit();
  if (sharesOnly) {
    return (
      <div className="login-page">
        <div className="login-panel" data-testid="shares-only">
          <img className="login-logo" src={logo} alt="" />
          <h1>Tesvani</h1>
          <p>{t("login_page_shares_only")}</p>
          <a className="kit-button kit-primary kit-wide" href="/share.html">
            {t("login_page_shared_albums")}
          </a>
        </div>
      </div>
    );
  }
  return (
    <div className="login-page">
      <form className="login-panel" onSubmit={(e) => (e.preventDefault(), submit())}>
        <img className="login-logo" src={logo} alt="" />
        <h1>Tesvani</h1>
        <label>
          {t("login_page_account")}
          <input name="username" value={username} placeholder={t("login_page_placeholder")} onChange={(e) => AuthStore.setField("username", e.target.value)} onKeyDown={onKey} />
        </label>
        <label>
          {t("login_page_password")}
          <input name="password" type="password" value={password} placeholder={t("login_page_placeholder")} onChange={(e) => AuthStore.setField("password", e.target.value)} onKeyDown={onKey} />
        </label>
        <button type="button" className="kit-button kit-primary kit-wide" onClick={submit}>
          {t("login_page_button")}
        </button>
      </form>
    </div>
  );
}
