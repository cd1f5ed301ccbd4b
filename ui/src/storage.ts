// Browser storage of the dashboard: the token, the theme and the log filter.
export const TOKEN_KEY = "lorvane_token";
export const THEME_KEY = "lorvane-theme";
export const LOG_FILTER_KEY = "lorvane_log_filter";

export function load(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function save(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Storage may be disabled; the setting then lasts for this page only.
  }
}
