// index.html is the meter, or with "?tool=<kind>" one tool window's frame.
const tool = new URLSearchParams(window.location.search).get('tool');
if (tool === null) {
  import('./meter/main.js');
} else {
  import('./tools/frame.js').then((frame) => frame.mountTool(tool, document.getElementById('app')));
}
