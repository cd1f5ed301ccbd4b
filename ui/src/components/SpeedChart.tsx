import type { SpeedSample } from "../store";
import { SPEED_SAMPLES } from "../store";
import { formatRate } from "../format";

const W = 240;
const H = 56;

function line(values: number[], max: number): string {
  const step = W / (SPEED_SAMPLES - 1);
  const offset = SPEED_SAMPLES - values.length;
  return values
    .map((v, i) => `${i === 0 ? "M" : "L"}${((offset + i) * step).toFixed(1)},${(H - 2 - (v / max) * (H - 4)).toFixed(1)}`)
    .join(" ");
}

// The last 30 upload and download rates as two lines, newest on the right.
export function SpeedChart({ history }: { history: SpeedSample[] }) {
  const max = Math.max(1, ...history.map((s) => Math.max(s.up, s.down)));
  const last = history[history.length - 1] ?? { up: 0, down: 0 };
  return (
    <figure class="speed-chart">
      <svg
        viewBox={`0 0 ${W} ${H}`}
        width="100%"
        height={H}
        preserveAspectRatio="none"
        role="img"
        aria-label={`Transfer rate: up ${formatRate(last.up)}, down ${formatRate(last.down)}`}
      >
        <line x1="0" y1={H - 1} x2={W} y2={H - 1} class="axis" />
        {history.length > 1 && <path d={line(history.map((s) => s.down), max)} class="down" />}
        {history.length > 1 && <path d={line(history.map((s) => s.up), max)} class="up" />}
      </svg>
      <figcaption class="small muted">
        <span class="legend down">down</span> <span class="legend up">up</span> peak {formatRate(max === 1 ? 0 : max)}
      </figcaption>
    </figure>
  );
}
