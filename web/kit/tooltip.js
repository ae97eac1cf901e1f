// Hover texts drawn by the page instead of the title attribute: the desktop's
// own tooltip outlives the pointer over a window that lets clicks pass, and
// stays over the table. An element with `data-tip` shows its text while the
// pointer is over it; leaving it, leaving the window, a press, a scroll or a
// lost focus hides it at once.

const DELAY_MS = 400;
let tip = null;
let owner = null;
let timer = null;

function hide() {
  clearTimeout(timer);
  timer = null;
  owner = null;
  if (tip) tip.hidden = true;
}

function show(element, x, y) {
  if (!tip) {
    tip = document.createElement('div');
    tip.className = 'kit-tip';
    tip.setAttribute('role', 'tooltip');
    document.body.appendChild(tip);
  }
  tip.textContent = element.dataset.tip;  // game text: always as text
  tip.hidden = false;
  const width = tip.offsetWidth;
  const height = tip.offsetHeight;
  const left = Math.max(2, Math.min(x + 8, window.innerWidth - width - 2));
  const top = y + 16 + height <= window.innerHeight ? y + 16 : Math.max(2, y - height - 6);
  tip.style.left = left + 'px';
  tip.style.top = top + 'px';
}

/** Starts the page's hover texts; once per page, later calls do nothing. */
export function installTooltips() {
  if (installTooltips.done) return;
  installTooltips.done = true;
  document.addEventListener('pointerover', (event) => {
    const element = event.target instanceof Element ? event.target.closest('[data-tip]') : null;
    if (element === owner) return;
    hide();
    if (!element || !element.dataset.tip) return;
    owner = element;
    const { clientX, clientY } = event;
    timer = setTimeout(() => { if (owner === element && element.isConnected) show(element, clientX, clientY); },
                       DELAY_MS);
  });
  document.addEventListener('pointerout', (event) => {
    if (owner && !(event.relatedTarget instanceof Node && owner.contains(event.relatedTarget))) hide();
  });
  document.documentElement.addEventListener('pointerleave', hide);
  for (const name of ['pointerdown', 'wheel', 'keydown']) document.addEventListener(name, hide, true);
  window.addEventListener('blur', hide);
  window.addEventListener('scroll', hide, true);
}
