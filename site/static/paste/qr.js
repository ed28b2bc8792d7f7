// The QR code of the address as it stands (a marked range included), drawn here as SVG; its library
// loads the first time a code is asked for.
export function init(page) {
  const button = document.getElementById('qr');
  const box = document.getElementById('qr-box');
  let lib = null;
  button.hidden = false;
  button.addEventListener('click', () => {
    const address = location.href;
    lib = lib || Promise.all([import(page.vendor('lean-qr.js')), import(page.vendor('lean-qr-svg.js'))]);
    lib.then(([qr, svgOf]) => {
      const svg = svgOf.toSvg(qr.generate(address), document, { on: '#000', off: '#fff', pad: 4 });
      svg.setAttribute('class', 'qr-code');
      svg.setAttribute('role', 'img');
      svg.setAttribute('aria-label', 'QR code of ' + address);
      document.getElementById('qr-code').replaceChildren(svg);
      document.getElementById('qr-address').textContent = address;
      if (!box.open) box.showModal();
    }, () => {
      lib = null;
      page.say('The QR code could not be drawn');
    });
  });
}
