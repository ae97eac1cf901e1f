// The colours are kit.css's custom properties. Canvas drawing and SVG
// attributes take no var(), so scripts read the values here, from the one
// palette, instead of writing their own.
const known = new Map();

/**
 * The value of a colour property, e.g. kitColour('--kit-accent'); on an
 * element, as the cascade gives it there (a view may set its own).
 * @param {string} name
 * @param {Element} [element]
 */
export function kitColour(name, element) {
  if (element) return getComputedStyle(element).getPropertyValue(name).trim();
  let value = known.get(name);
  if (value === undefined) {
    value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    // Nothing yet: the style sheet is still on its way; ask again next time.
    if (value !== '') known.set(name, value);
  }
  return value;
}

/** A property holding a list of colours, "#aaa, #bbb, …", as an array. */
export function kitColourList(name) {
  return kitColour(name).split(',').map((c) => c.trim()).filter((c) => c !== '');
}
