// The widget windows (upcoming activities, the mini checklist) take the
// height of what they show, up to what the screen allows; what does not fit
// then scrolls inside the window, never runs past its bottom edge.
import { useLayoutEffect, useRef } from '../kit/preact.js';
import { invoke } from '../kit/commands.js';

/**
 * Refs for the view (`root`), its scrolling body (`body`) and the content
 * inside it (`content`). The height is asked for whenever the content's own
 * height changes (rows come and go, a name wraps at a new width), not when
 * the player only makes the window shorter.
 */
export function useFitToContent() {
  const root = useRef(null);
  const body = useRef(null);
  const content = useRef(null);
  useLayoutEffect(() => {
    const view = root.current;
    const scroller = body.current;
    if (!view || !scroller || !content.current) return undefined;
    let asked = 0;
    const fit = () => {
      // The bar and the body's padding, plus everything the body holds.
      const height = view.offsetHeight - scroller.clientHeight + scroller.scrollHeight;
      if (height > 0 && height !== asked) {
        asked = height;
        invoke('fit_tool_widget', { height }).catch(() => {});
      }
    };
    const watch = new ResizeObserver(fit);
    watch.observe(content.current);
    return () => watch.disconnect();
  }, []);
  return { root, body, content };
}
