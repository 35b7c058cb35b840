import { create } from "zustand";
import { ApiError, api } from "../lib/api";

interface AuthState {
  checked: boolean;
  authed: boolean;
  username: string;
  password: string;
  token: string;
  /** The page came from a server without the library's routes (a LAN side server). */
  sharesOnly: boolean;
}

type Field = "username" | "password";

// The login token lives only in memory; a reload keeps only the server's cookie.
export const useAuth = create<AuthState>(() => ({ checked: false, authed: false, username: "", password: "", token: "", sharesOnly: false }));

export const AuthStore = {
  get: useAuth.getState,
  setField(name: Field, value: string) {
    useAuth.setState({ [name]: value } as Partial<AuthState>);
  },
  async login(): Promise<boolean> {
    const { username, password } = useAuth.getState();
    if (!username || !password) return false;
    const answer = await api.post<{ token?: string }>("/login", { username, password });
    const token = answer?.token ?? "";
    api.addToken(token);
    useAuth.setState({ token, authed: true });
    return true;
  },
  async logout() {
    try {
      await api.get("/logout");
    } finally {
      api.addToken("");
      useAuth.setState({ authed: false, token: "" });
    }
  },
  async check(): Promise<boolean> {
    let answered = false;
    let sharesOnly = false;
    try {
      await api.get("/api/authorized");
      answered = true;
    } catch (error) {
      answered = false;
      // A side server answers only its files and the shared albums: no login can work there.
      sharesOnly = error instanceof ApiError && error.status === 404;
    }
    useAuth.setState({ authed: answered, checked: true, sharesOnly });
    return answered;
  },
};
