import { useState } from "preact/hooks";
import logo from "../icon.svg";
import { Icon } from "./icons";

interface WindowBridge {
  windowControl: (action: string) => void;
  startDrag: () => void;
  startResize: (edge: string) => void;
}

export function windowBridge(): WindowBridge | null {
  const w = window as unknown as Partial<WindowBridge>;
  return typeof w.windowControl === "function" && typeof w.startDrag === "function" && typeof w.startResize === "function"
    ? (w as WindowBridge)
    : null;
}

const EDGES = ["top", "bottom", "left", "right", "topleft", "topright", "bottomleft", "bottomright"];

// The title bar and resize handles of the desktop window; shown only inside it.
export function WindowChrome({ bridge }: { bridge: WindowBridge }) {
  const [maximized, setMaximized] = useState(false);
  const toggle = () => {
    bridge.windowControl(maximized ? "unmaximize" : "maximize");
    setMaximized(!maximized);
  };
  return (
    <>
      <div
        class="titlebar"
        onMouseDown={(e) => e.button === 0 && e.target === e.currentTarget && bridge.startDrag()}
        onDblClick={(e) => e.target === e.currentTarget && toggle()}
      >
        <img src={logo} alt="" width={16} height={16} />
        <span class="title">Lorvane</span>
        <span class="grow" />
        <button class="win-btn" aria-label="Minimize" onClick={() => bridge.windowControl("minimize")}>
          <Icon name="minimize" size={14} />
        </button>
        <button class="win-btn" aria-label={maximized ? "Restore" : "Maximize"} onClick={toggle}>
          <Icon name={maximized ? "restore" : "maximize"} size={14} />
        </button>
        <button class="win-btn close" aria-label="Close" onClick={() => bridge.windowControl("close")}>
          <Icon name="close" size={14} />
        </button>
      </div>
      {EDGES.map((edge) => (
        <div key={edge} class={`resize ${edge}`} onMouseDown={(e) => e.button === 0 && bridge.startResize(edge)} />
      ))}
    </>
  );
}
