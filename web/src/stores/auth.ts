import { create } from "zustand";
import { api } from "../lib/api";

interface AuthState {
  checked: boolean;
  authed: boolean;
  username: string;
  password: string;
  token: string;
}

type Field = "username" | "password";

// The login token lives only in memory; a reload keeps only the server's cookie.
export const useAuth = create<AuthState>(() => ({ checked: false, authed: false, username: "", password: "", token: "" }));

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
    try {
      await api.get("/api/authorized");
      answered = true;
    } catch {
      answered = false;
    }
    useAuth.setState({ authed: answered, checked: true });
    return answered;
  },
};
