// Keyboard shortcuts of the page.
export type Shortcut = "dashboard" | "settings" | "about" | "pair" | "escape";

const KEYS: Record<string, Shortcut> = { d: "dashboard", s: "settings", a: "about", p: "pair" };

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (el as HTMLInputElement).type;
    return !["checkbox", "radio", "button", "submit", "reset", "range", "color"].includes(type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

// The shortcut a key press means; letters only count outside text fields and without modifiers.
export function shortcutFor(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }, focused: Element | null): Shortcut | null {
  if (e.key === "Escape") return "escape";
  if (e.ctrlKey || e.metaKey || e.altKey || isTextField(focused)) return null;
  return KEYS[e.key.toLowerCase()] ?? null;
}
