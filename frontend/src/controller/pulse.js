// The marked dot's pulse. Where the window draws it above the page (window.set_pulse), the page
// tells the window where its marked dot is whenever that may have changed, and leaves its own disc
// out (the class "pulse-by-host" on the root element); elsewhere the page's own animation plays.

// The marked dot's centre and diameter in the viewport's pixels, and its colour; null when no dot
// is marked or it is not laid out.
export function markedSpot(doc = document) {
  const dot = doc.querySelector('.dot-hit.is-marked .dot');
  if (!dot || dot.offsetWidth === 0) return null;
  const box = dot.getBoundingClientRect();
  // The custom properties are the marked look's own values: the dot's scale and colour while
  // they are still on their way there.
  const style = getComputedStyle(dot);
  const scale = parseFloat(style.getPropertyValue('--marked-scale')) || 1;
  const color = style.getPropertyValue('--marked-color').trim() || style.backgroundColor;
  return { x: box.left + box.width / 2, y: box.top + box.height / 2, size: dot.offsetWidth * scale, color };
}

export function followMarkedDot(appWindow, doc = document) {
  let sent;
  let pending = false;
  const send = () => {
    pending = false;
    const spot = markedSpot(doc);
    const text = JSON.stringify(spot);
    if (text === sent) return;
    sent = text;
    appWindow.setPulse(spot).then(
      () => doc.documentElement.classList.add('pulse-by-host'),
      () => doc.documentElement.classList.remove('pulse-by-host'),
    );
  };
  // Changes come in bursts (a render replaces every dot): one look once the burst is over.
  const schedule = () => {
    if (pending) return;
    pending = true;
    setTimeout(send, 0);
  };
  new MutationObserver(schedule).observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  window.addEventListener('resize', schedule);
  schedule();
}
