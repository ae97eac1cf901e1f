// Time charts on uPlot: a line (or bars) per series over a shared x axis,
// fitted to the width of its box, with a vertical cursor line and marks drawn
// over the plot. Views give the data once; a cursor move only redraws the
// overlay, a new width resizes the plot and new data redraw it, without
// making it again.
import { html, useEffect, useRef } from './preact.js';
import uPlot from '../vendor/uplot.mjs';
import { useElementWidth } from './layout.js';
import { kitColour } from './colours.js';

let styled = false;
function loadChartStyle() {
  if (styled) return;
  styled = true;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL('../vendor/uplot.css', import.meta.url).href;
  document.head.append(link);
}

/**
 * @typedef {object} ChartSeries
 * @property {string} label
 * @property {string} colour
 * @property {string} [scale]  "y" (default) or the key of a second scale, drawn on the right
 * @property {string} [fill]   colour under the line
 * @property {boolean} [bars]  a bar per x in place of a line (uPlot marks the tops where there is room)
 */

/**
 * @typedef {object} ChartMark  a tick at one x: deaths, casts
 * @property {number} x
 * @property {string} colour
 * @property {'top'|'bottom'} [at]
 * @property {string} [label]
 */

/**
 * A line chart. `data` is uPlot's aligned form: [xs, ys of series 0, ...];
 * `cursor` an x to draw a line at (null: none); `onSeek(x)` is called on a
 * click in the plot. `hover` false: no lines follow the pointer. The axes'
 * and the cursor's colours are the --kit-chart-* properties where the box
 * sits, so a view's style sheet may set its own. The uPlot instance is kept
 * on the box as `.uplot`.
 * @param {{data: number[][], series: ChartSeries[], height?: number, cursor?: number|null,
 *   marks?: ChartMark[], xFormat?: (x: number) => string, yFormat?: (y: number) => string,
 *   scaleFormats?: Record<string, (y: number) => string>, onSeek?: (x: number) => void, className?: string,
 *   hover?: boolean, yAxisSize?: number}} props
 */
export function Chart({ data, series, height = 200, cursor = null, marks = [], xFormat, yFormat, scaleFormats = {},
  onSeek, className = '', hover = true, yAxisSize = 56 }) {
  const box = useRef(null);
  const plot = useRef(null);
  const overlay = useRef({ cursor, marks });
  overlay.current = { cursor, marks };
  const seek = useRef(onSeek);
  seek.current = onSeek;
  const width = useElementWidth(box);
  const size = useRef({ width, height });
  size.current = { width, height };
  const given = useRef(data);
  given.current = data;
  const shown = width > 0;

  // Made again only when its series change; a new width or new data are
  // given to the plot it has.
  useEffect(() => {
    if (!box.current || !shown) return undefined;
    loadChartStyle();
    const colour = (name) => kitColour(name, box.current);
    const axis = { stroke: colour('--kit-chart-axis'), grid: { stroke: colour('--kit-chart-grid') },
      ticks: { stroke: colour('--kit-chart-ticks') } };
    const line = colour('--kit-chart-cursor');
    const extraScales = [...new Set(series.map((s) => s.scale).filter((k) => k && k !== 'y'))];
    const options = {
      ...size.current,
      legend: { show: false },
      cursor: hover ? { drag: { x: false, y: false }, points: { show: false } } : { show: false },
      scales: { x: { time: false }, ...Object.fromEntries(extraScales.map((k) => [k, { range: [0, 100] }])) },
      axes: [
        // Without a format, uPlot's own labels.
        { ...axis, ...(xFormat ? { values: (u, values) => values.map((v) => xFormat(v)) } : {}) },
        { ...axis, size: yAxisSize, ...(yFormat ? { values: (u, values) => values.map((v) => yFormat(v)) } : {}) },
        ...extraScales.map((k) => ({ ...axis, scale: k, side: 1, size: 44, grid: { show: false },
          values: (u, values) => values.map((v) => (scaleFormats[k] ? scaleFormats[k](v) : String(v))) })),
      ],
      series: [{}, ...series.map((s) => (s.bars
        ? { label: s.label, stroke: s.colour, fill: s.fill, scale: s.scale ?? 'y', paths: uPlot.paths.bars({ size: [0.9, 12] }) }
        : { label: s.label, stroke: s.colour, fill: s.fill, width: 1.25, scale: s.scale ?? 'y', points: { show: false } }))],
      hooks: {
        draw: [(u) => drawOverlay(u, overlay.current, line)],
        ready: [(u) => {
          u.over.addEventListener('click', (event) => {
            if (!seek.current) return;
            const x = u.posToVal(event.offsetX, 'x');
            if (Number.isFinite(x)) seek.current(x);
          });
        }],
      },
    };
    const made = new uPlot(options, given.current, box.current);
    plot.current = made;
    box.current.uplot = made;
    return () => {
      made.destroy();
      plot.current = null;
      if (box.current) box.current.uplot = null;
    };
  }, [series, shown]);

  useEffect(() => {
    const made = plot.current;
    if (made && (made.width !== width || made.height !== height) && width > 0) made.setSize({ width, height });
  }, [width, height]);
  useEffect(() => {
    if (plot.current && plot.current.data !== data) plot.current.setData(data);
  }, [data]);

  // A cursor or a mark change redraws the cached paths only.
  useEffect(() => { plot.current?.redraw(false, false); }, [cursor, marks]);

  return html`<div class=${'kit-chart ' + className} ref=${box}></div>`;
}

function drawOverlay(u, { cursor, marks }, line) {
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  const ratio = window.devicePixelRatio || 1;
  for (const mark of marks) {
    const x = u.valToPos(mark.x, 'x', true);
    const y = mark.at === 'bottom' ? top + height - 8 * ratio : top;
    ctx.fillStyle = mark.colour;
    ctx.fillRect(x - ratio, y, 2 * ratio, 8 * ratio);
  }
  if (cursor !== null && cursor !== undefined && Number.isFinite(cursor)) {
    const x = u.valToPos(cursor, 'x', true);
    ctx.strokeStyle = line;
    ctx.lineWidth = ratio;
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
  }
  ctx.restore();
}
