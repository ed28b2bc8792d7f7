// What the page scripts share: when to run work that would hold up the first paint, and where the
// other static files are.

export const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Runs f after the first paint, which it would otherwise hold up.
export function afterPaint(f) {
  if (performance.getEntriesByName('first-paint').length) return f();
  // A frame's callback may run before that frame is painted on a busy device: where the browser
  // reports paints, the first one is awaited (with a bound, should it never come).
  if (!globalThis.PerformanceObserver?.supportedEntryTypes?.includes('paint')) {
    requestAnimationFrame(() => { setTimeout(f, 0); });
    return;
  }
  let done = false;
  const go = () => { if (!done) { done = true; f(); } };
  new PerformanceObserver((list, observer) => { observer.disconnect(); setTimeout(go, 0); })
    .observe({ type: 'paint', buffered: true });
  setTimeout(go, 3000);
}

// A static file by its name in the source tree, beside the page script at `scriptUrl`; served
// minified when that script is.
export const assetUrl = (scriptUrl, file) =>
  new URL(/\.min\.js$/.test(scriptUrl) ? file.replace(/\.(js|css)$/, '.min.$1') : file, new URL('.', scriptUrl)).href;
