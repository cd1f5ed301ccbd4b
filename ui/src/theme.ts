import { load, save, THEME_KEY } from "./storage";

export type Theme = "dark" | "light";

// The stored theme, else the system's preference.
export function initialTheme(): Theme {
  const stored = load(THEME_KEY);
  if (stored === "dark" || stored === "light") return stored;
  return window.matchMedia?.("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

export function applyTheme(theme: Theme, persist: boolean): void {
  document.documentElement.setAttribute("data-theme", theme);
  if (persist) save(THEME_KEY, theme);
}
