// A view's own style sheet beside it in tools/, added once to the page that
// shows the view (the frame's page links only the shared sheets).
const loaded = new Set();

export function loadToolStyle(name) {
  if (loaded.has(name)) return;
  loaded.add(name);
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL(name, import.meta.url).href;
  document.head.append(link);
}
