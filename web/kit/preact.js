// The component stack of every view: Preact with its hooks, written as htm
// tagged templates (no JSX, no compile step). Views import from here, never
// from vendor/ directly, so a package change touches one file.
import { Component, h, render, Fragment } from '../vendor/preact.mjs';
import {
  useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState,
} from '../vendor/preact-hooks.mjs';
import htm from '../vendor/htm.mjs';

// html`<div class=${name}>${text}</div>`: values are inserted as text or as
// attribute values, never parsed as markup.
export const html = htm.bind(h);

export {
  Component, h, render, Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState,
};
