// Fitting table columns to the window: each column is as wide as the widest
// text it can hold (measured in the page's own font), the name column takes
// what is left, and when that is too little the columns a view marks as less
// important are hidden, in the order the view gives.
import { useEffect, useLayoutEffect, useState } from './preact.js';
import { useEvent } from './commands.js';

/**
 * @typedef {object} Column
 * @property {string} key
 * @property {string} [label]   header text
 * @property {string} [sample]  the widest text a cell holds, e.g. "888.8m"
 * @property {number} [width]   a fixed width in pixels instead of a sample
 * @property {number} [flex]    the flexible column's least width in pixels
 */

let canvas = null;
const widths = new Map();

/** Width in pixels of `text` in the CSS `font`. */
export function textWidth(text, font) {
  const key = font + '\u0000' + text;
  let width = widths.get(key);
  if (width === undefined) {
    canvas ??= document.createElement('canvas');
    const context = canvas.getContext('2d');
    context.font = font;
    width = Math.ceil(context.measureText(text).width);
    widths.set(key, width);
  }
  return width;
}

/**
 * The columns that fit `available` pixels, and the grid template for them.
 * @param {Column[]} columns   in display order
 * @param {string[]} hideOrder keys of the columns that may be hidden, first hidden first
 * @param {number} available   width in pixels for the cells and the gaps between them
 * @param {{font: string, headFont?: string, headUpper?: boolean, gap?: number, slack?: number}} style
 *   fonts of the cells and of the header (whose labels are upper case with `headUpper`), the
 *   gap between columns and the room added to each measured width
 * @returns {{columns: Column[], template: string}}
 */
export function fitColumns(columns, hideOrder, available, style) {
  const gap = style.gap ?? 4;
  const slack = style.slack ?? 3;
  const widthOf = (c) => {
    if (c.flex !== undefined) return c.flex;
    if (c.width !== undefined) return c.width;
    const sample = textWidth(c.sample ?? '', style.font);
    const text = style.headUpper ? (c.label ?? '').toUpperCase() : c.label ?? '';
    const label = text ? textWidth(text, style.headFont ?? style.font) : 0;
    return Math.max(sample, label) + slack;
  };
  const sized = columns.map((c) => ({ column: c, width: widthOf(c) }));
  const total = (list) => list.reduce((sum, s) => sum + s.width, 0) + gap * Math.max(0, list.length - 1);
  let kept = sized;
  for (const key of hideOrder) {
    if (total(kept) <= available) break;
    kept = kept.filter((s) => s.column.key !== key);
  }
  const template = kept.map((s) => (s.column.flex !== undefined ? `minmax(${s.width}px, 1fr)` : `${s.width}px`)).join(' ');
  return { columns: kept.map((s) => s.column), template };
}

/**
 * The content width of the element in `ref`, followed as it changes; measured
 * again on "force-resize" (the main window brought back).
 * @param {{current: Element|null}} ref
 */
export function useElementWidth(ref) {
  const [width, setWidth] = useState(0);
  const measure = () => {
    if (ref.current) setWidth(ref.current.clientWidth);
  };
  useLayoutEffect(measure, []);
  useEffect(() => {
    if (!ref.current || typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(ref.current);
    return () => observer.disconnect();
  }, []);
  useEvent('force-resize', measure);
  return width;
}

/** The computed CSS font of an element ("600 12px sans-serif"). */
export function fontOf(element) {
  if (!element) return '12px sans-serif';
  const s = getComputedStyle(element);
  return s.font || `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
}

/**
 * Paints the whole page again once a modal dialog of the program has
 * closed: WebKit leaves what the dialog covered as it stood (rows drawn
 * where they were before a note moved them) until something else repaints.
 */
export function repaintPage() {
  const root = document.documentElement;
  root.style.opacity = '0.999';
  requestAnimationFrame(() => requestAnimationFrame(() => root.style.removeProperty('opacity')));
}
