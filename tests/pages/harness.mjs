// The page test harness: serves web/ (and the staged vendor modules) on
// 127.0.0.1 with the program's content-security policy, opens a page in
// headless Chromium from Debian, and stands in for the program behind the
// page bridge: commands are answered from fixture files made by meterctl
// (make-fixtures.mjs), events are sent when a test says so. A test fails on
// any script error or console error of the page (a blocked inline script, a
// module that does not load), and saves a screenshot of what it checked.
//
// Set by ctest: MOVRIX_SOURCE_DIR, MOVRIX_BUILD_DIR, MOVRIX_PAGE_FIXTURES;
// MOVRIX_CHROMIUM overrides /usr/bin/chromium-headless-shell.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, afterEach, before } from 'node:test';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the page tests run from ctest)`);
  return value;
};
export const sourceDir = required('MOVRIX_SOURCE_DIR');
export const buildDir = required('MOVRIX_BUILD_DIR');
export const fixtureDir = required('MOVRIX_PAGE_FIXTURES');
export const webDir = join(sourceDir, 'web');
const vendorDir = join(buildDir, 'web-vendor');
export const screenshotDir = join(buildDir, 'page-screenshots');

// The driver is a dev dependency of web/'s package.
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');

// The policy the shell sends with every page, read from its one definition.
function shellPolicy() {
  const header = readFileSync(join(sourceDir, 'src/shell/page_uri.h'), 'utf8');
  const start = header.indexOf('kContentSecurityPolicy');
  const end = header.indexOf(';\n', start);
  const literals = header.slice(start, end).match(/"((?:[^"\\]|\\.)*)"/g);
  assert.ok(literals && literals.length > 0, 'no content-security policy in page_uri.h');
  return literals.map((l) => JSON.parse(l)).join('');
}
export const contentSecurityPolicy = shellPolicy();

// The main window's first and least inner sizes, from the program's configuration.
function mainWindowSizes() {
  const config = readFileSync(join(sourceDir, 'src/app/app_config.h'), 'utf8');
  const value = (name) => {
    const found = config.match(new RegExp(`${name}\\s*=\\s*(\\d+)`));
    assert.ok(found, `no ${name} in app_config.h`);
    return Number(found[1]);
  };
  return {
    initial: { width: value('kMainWindowWidth'), height: value('kMainWindowHeight') },
    least: { width: value('kMainWindowMinWidth'), height: value('kMainWindowMinHeight') },
  };
}
export const mainWindow = mainWindowSizes();

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml', '.txt': 'text/plain',
};
// What the embed step leaves out of web/.
const NOT_PAGES = /^(node_modules|package\.json|package-lock\.json|vendor\.list)(\/|$)/;

function fileFor(urlPath) {
  let path = decodeURIComponent(urlPath.split('?')[0]).replace(/^\/+/, '');
  path = normalize(path);
  if (path.startsWith('..') || path.includes(`${sep}..`) || NOT_PAGES.test(path)) return null;
  if (path.startsWith('vendor/')) return join(vendorDir, path.slice('vendor/'.length));
  return join(webDir, path);
}

// Answers too long for the driver's connection (which takes tens of seconds
// for one of tens of megabytes): the bridge hands the page a key, and the
// page fetches the text from the server once.
const LONG_ANSWER = 1 << 20;
const LONG_ANSWER_PREFIX = '/__long-answer/';
const longAnswers = new Map();
let longAnswerCount = 0;

/** Serves the pages on 127.0.0.1; resolves with {origin, close()}. */
export function startServer() {
  const server = createServer((request, response) => {
    const urlPath = new URL(request.url, 'http://127.0.0.1').pathname;
    if (urlPath.startsWith(LONG_ANSWER_PREFIX)) {
      const key = urlPath.slice(LONG_ANSWER_PREFIX.length);
      const text = longAnswers.get(key);
      longAnswers.delete(key);
      response.writeHead(text === undefined ? 404 : 200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      response.end(text ?? 'no such answer');
      return;
    }
    const file = fileFor(urlPath);
    let body = null;
    try {
      body = file ? readFileSync(file) : null;
    } catch {
      body = null;
    }
    if (body === null) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': contentSecurityPolicy,
      'Cache-Control': 'no-store',
    });
    response.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/**
 * A fixture set made by make-fixtures.mjs: command name -> [{args, answer}].
 * Answers are fresh copies, so a test may change them.
 * @param {string} set  "party" or "empty"
 */
export function loadFixtures(set) {
  const folder = join(fixtureDir, set);
  const fixtures = {};
  for (const file of readdirSync(folder)) {
    if (!file.endsWith('.json')) continue;
    fixtures[file.slice(0, -'.json'.length)] = JSON.parse(readFileSync(join(folder, file), 'utf8'));
  }
  return fixtures;
}

/** The one answer a fixture holds for `command` called with `args`. */
export function fixtureAnswer(fixtures, command, args) {
  const entry = (fixtures[command] ?? []).find((e) => isDeepEqual(e.args, args));
  if (!entry) throw new Error(`no fixture answers ${command} ${JSON.stringify(args)}`);
  return structuredClone(entry.answer);
}

function isDeepEqual(a, b) {
  try {
    assert.deepStrictEqual(a, b);
    return true;
  } catch {
    return false;
  }
}

/**
 * Stands in for the program behind the bridge. `answers[command]` is a
 * value, or a function of the arguments giving a value (or a promise of
 * one); an Error (thrown or given) rejects the call with its message, as
 * the program rejects with an error text. Commands without an entry are
 * answered from the fixtures by their arguments.
 */
export class FakeBridge {
  constructor(fixtures, answers = {}) {
    this.fixtures = fixtures;
    this.answers = answers;
    /** @type {{command: string, args: any}[]} */
    this.calls = [];
  }

  async handle(message) {
    const { cmd, args } = JSON.parse(message);
    this.calls.push({ command: cmd, args });
    let answer;
    if (Object.hasOwn(this.answers, cmd)) {
      const given = this.answers[cmd];
      answer = typeof given === 'function' ? await given(args) : given;
    } else {
      answer = fixtureAnswer(this.fixtures, cmd, args);
    }
    if (answer instanceof Error) throw answer;
    const text = JSON.stringify(answer ?? null);
    if (text.length < LONG_ANSWER) return text;
    const key = String(++longAnswerCount);
    longAnswers.set(key, text);
    return { longAnswer: LONG_ANSWER_PREFIX + key };
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  /** Waits until the page has called `command` `count` times (a page may
   * close a dialog before the call that follows it reaches the bridge). */
  async waitForCalls(command, count, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (this.callsOf(command).length < count) {
      if (Date.now() > deadline) throw new Error(`${command} called ${this.callsOf(command).length} times, not ${count}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--font-render-hinting=none',
];

/** Launches Debian's Chromium once per test file: its headless shell, which
 * renders as the browser does for about half the processor time (no browser
 * window or user interface behind the pages). */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'page-test-profile-'));
  // Removed however the test file ends: a failed launch or close, or a
  // process that ends before its `after` hooks.
  const removeProfile = () => rmSync(profile, { recursive: true, force: true });
  process.once('exit', removeProfile);
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.MOVRIX_CHROMIUM || '/usr/bin/chromium-headless-shell',
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 400, height: 300 },
    });
  } catch (error) {
    removeProfile();
    throw error;
  }
  return {
    context,
    close: async () => {
      try {
        await context.close();
      } finally {
        removeProfile();
      }
    },
  };
}

/**
 * The page server and Chromium for one test file: started before its tests,
 * closed after them. `open` opens a page as `openPage` does (`current` is
 * the last one); every page a test opened is closed after it, and the test
 * fails on any error one of them reported.
 */
export function pageTests() {
  const session = {
    server: null,
    browser: null,
    current: null,
    opened: [],
    async open(pagePath, options) {
      session.current = await openPage(session.browser, session.server.origin, pagePath, options);
      session.opened.push(session.current);
      return session.current;
    },
  };
  before(async () => {
    session.server = await startServer();
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  afterEach(async () => {
    const opened = session.opened.splice(0);
    session.current = null;
    for (const page of opened) await page.close();
    assert.deepEqual(opened.flatMap((page) => page.errors), [], 'the pages reported errors');
  });
  return session;
}

/**
 * Opens `page` (e.g. "index.html") at the given size behind a fake bridge.
 * The real bridge script (web/bridge.js) is injected before the page's own
 * scripts, as the shell injects it. `initScript` (a function) runs before them as well.
 * @returns {Promise<{page: import('playwright-core').Page, bridge: FakeBridge, errors: string[],
 *   emit: (event: string, payload: any) => Promise<void>, heard: () => Promise<string[]>,
 *   screenshot: (name: string) => Promise<string>,
 *   close: () => Promise<void>}>}
 */
export async function openPage(browser, origin, pagePath, { width = 400, height = 300, bridge, initScript }) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (error) => errors.push('page error: ' + error.message));
  page.on('console', (message) => {
    // A failed request is reported below with its address.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      errors.push('console error: ' + message.text());
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`request failed: ${response.status()} ${response.url()}`);
  });
  page.on('requestfailed', (request) => errors.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  await page.exposeFunction('__pageTestInvoke', (message) => bridge.handle(message));
  await page.addInitScript(() => {
    const invoke = async (message) => {
      const answer = await window.__pageTestInvoke(message);
      if (typeof answer === 'string') return answer;
      const response = await fetch(answer.longAnswer);
      return response.text();
    };
    // As the shell does, a page is sent only the events it announced.
    const heard = new Set();
    Object.defineProperty(window, '__pageTestHeard', { value: heard });
    window.webkit = { messageHandlers: { invoke: { postMessage: invoke }, listen: { postMessage: (name) => heard.add(name) } } };
  });
  await page.addInitScript({ content: readFileSync(join(webDir, 'bridge.js'), 'utf8') });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${origin}/${pagePath}`, { waitUntil: 'load' });
  mkdirSync(screenshotDir, { recursive: true });
  return {
    page,
    bridge,
    errors,
    emit: (event, payload) => page.evaluate(([name, json]) => {
      if (window.__pageTestHeard.has(name)) window.__movrixEmit(name, json);
    }, [event, JSON.stringify(payload)]),
    heard: () => page.evaluate(() => [...window.__pageTestHeard].sort()),
    screenshot: async (name) => {
      const path = join(screenshotDir, name + '.png');
      await page.screenshot({ path });
      return path;
    },
    close: () => page.close(),
  };
}

/**
 * Problems of layout in the page, from element boxes: cells of one row (and
 * the children of the other `groups`) that overlap each other, text that runs
 * out of its cell, anything past the window's right edge, an `inside` element
 * not wholly in the window. Empty when clean.
 * @param {import('playwright-core').Page} page
 * @param {{rows: string, cells: string, clipped: string, groups: string[], inside?: string[]}} selectors
 */
export function layoutProblems(page, selectors) {
  return page.evaluate((s) => {
    const problems = [];
    const box = (e) => e.getBoundingClientRect();
    const label = (e) => `${e.className || e.tagName} "${(e.textContent || '').slice(0, 24)}"`;
    const textBox = (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return range.getBoundingClientRect();
    };
    const checkLine = (parent, children, what) => {
      const shown = children.filter((c) => c.getClientRects().length > 0 && box(c).width > 0);
      const sorted = shown.sort((a, b) => box(a).left - box(b).left);
      for (let i = 1; i < sorted.length; ++i) {
        if (box(sorted[i - 1]).right > box(sorted[i]).left + 0.5) {
          problems.push(`${what}: ${label(sorted[i - 1])} overlaps ${label(sorted[i])}`);
        }
      }
      for (const c of sorted) {
        if (box(c).right > window.innerWidth + 0.5) problems.push(`${what}: ${label(c)} runs past the window`);
        if (box(c).left < -0.5) problems.push(`${what}: ${label(c)} starts before the window`);
      }
    };
    for (const row of document.querySelectorAll(s.rows)) {
      const cells = [...row.querySelectorAll(s.cells)];
      checkLine(row, cells, 'row');
      for (const cell of cells) {
        if (cell.matches(s.clipped) || (cell.textContent || '') === '') continue;
        const text = textBox(cell);
        const own = box(cell);
        if (text.left < own.left - 0.5 || text.right > own.right + 0.5) {
          problems.push(`row: the text of ${label(cell)} runs out of its cell`);
        }
      }
    }
    for (const selector of s.inside ?? []) {
      for (const e of document.querySelectorAll(selector)) {
        if (box(e).bottom > window.innerHeight + 0.5 || box(e).top < -0.5) {
          problems.push(`${selector} is not wholly inside the window`);
        }
      }
    }
    for (const group of s.groups) {
      for (const parent of document.querySelectorAll(group)) checkLine(parent, [...parent.children], group);
    }
    return problems;
  }, selectors);
}
