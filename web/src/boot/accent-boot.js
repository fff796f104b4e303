/* Second script of every page: puts the last accent colour on the page before
 * the first paint and marks weak devices, so the style sheets can drop live
 * blur. Two independent steps; neither may throw into the page. */
(function () {
  'use strict';

  var root = document.documentElement;

  try {
    var stored = null;
    try {
      stored = window.localStorage.getItem('qn-accent');
    } catch (e) {
      stored = null;
    }
    var accent = stored === null ? null : JSON.parse(stored);
    if (
      accent &&
      typeof accent === 'object' &&
      typeof accent.hex === 'string' &&
      typeof accent.rgb === 'string' &&
      /^#[0-9a-f]{6}$/i.test(accent.hex) &&
      /^\d{1,3}, ?\d{1,3}, ?\d{1,3}$/.test(accent.rgb)
    ) {
      root.style.setProperty('--active-color', accent.hex);
      root.style.setProperty('--active-rgb', accent.rgb);
      root.style.setProperty('--np-color', accent.hex);
      root.setAttribute('data-np', '');
    }
  } catch (e) {
    // A record that cannot be read or parsed leaves the style sheet's accent.
  }

  try {
    var nav = window.navigator || {};
    var memory = Number(nav.deviceMemory) || 0;
    var cores = Number(nav.hardwareConcurrency) || 0;
    var saveData = !!(nav.connection && nav.connection.saveData);
    if (saveData || (memory > 0 && memory <= 2) || (memory > 0 && memory <= 4 && cores > 0 && cores <= 4)) {
      root.setAttribute('data-lite', '');
    }
  } catch (e) {
    // Unknown device figures: the full look.
  }
})();
