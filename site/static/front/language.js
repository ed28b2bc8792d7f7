// The language: a choice made here is the user's, kept and remembered as the next default. Until
// then it is guessed from the text (and a file's name) and says so; a guess that finds nothing goes
// back to the default. While the text is typed the select holds still: it moves to a new guess only
// when that guess leads the runner-up clearly and has come out of two guesses in a row, and never
// while the user has the select open or in focus. A pasted, dropped or loaded text is guessed at once.
import { BY_FILE_NAME } from '../languages.js';

// How far the guess must lead the runner-up, as a share of its own score.
export const MARGIN = 0.15;

// The language a file's name gives by the site's list, or null.
export function languageOf(name) {
  const base = String(name).split(/[/\\]/).pop().toLowerCase();
  const dot = base.lastIndexOf('.');
  const own = k => Object.prototype.hasOwnProperty.call(BY_FILE_NAME, k);
  if (own(base)) return BY_FILE_NAME[base];
  return dot > 0 && own(base.slice(dot)) ? BY_FILE_NAME[base.slice(dot)] : null;
}

// Whether `lang` leads the ranking (best first, higher scores better) clearly enough.
export function leads(ranking, lang) {
  if (!Array.isArray(ranking) || !ranking.length) return true;  // nothing to weigh it against
  const [best, second] = ranking;
  if (!best || best.lang !== lang) return false;
  if (!second) return true;
  const lead = best.score - second.score;
  return lead > 0 && lead >= MARGIN * Math.abs(best.score);
}

export function init(page) {
  const { area, title, lang } = page;
  const guessed = document.getElementById('guessed');
  let chosen = false;
  let fallback = 'text';
  let fileName = null;  // the file's name counts while it titles the text
  let pending = null;   // a new guess waiting for the next one to agree
  try {
    const last = localStorage.getItem('quippa.lang');
    if (page.offered(last)) fallback = last;
  } catch { /* storage off */ }
  // A value the browser brought back (Back, a reload) is kept as it was.
  if (lang.value === 'text') lang.value = fallback;

  function choose(l) {
    chosen = true;
    guessed.hidden = true;
    try { localStorage.setItem('quippa.lang', l); } catch { /* storage off */ }
  }
  lang.addEventListener('change', () => choose(lang.value));
  guessed.addEventListener('click', () => { choose(lang.value); lang.focus(); });

  // The guesser's verdict (an offered language other than text, or null) and whether it is clear.
  function verdict(text) {
    const g = window.quippaGuess;
    let l = null, ranking = null;
    try {
      if (g) l = g.guess(text, fileName);
      if (g && typeof g.rank === 'function') ranking = g.rank(text, fileName);
    } catch { l = null; ranking = null; }
    if (!page.offered(l) || l === 'text') {
      l = fileName ? languageOf(fileName) : null;
      if (l === 'text') l = null;
      return { lang: l, clear: true };
    }
    return { lang: l, clear: leads(ranking, l) };
  }

  function show(l) {
    lang.value = l || fallback;
    guessed.hidden = !l;
  }

  // `now`: the whole text arrived at once (pasted, dropped, loaded), so one guess is enough.
  function guess(now) {
    if (chosen || document.activeElement === lang) return;
    const text = area.value;
    if (!text || title.value !== fileName) fileName = null;
    if (!text) {
      pending = null;
      show(null);
      return;
    }
    const v = verdict(text);
    const shown = guessed.hidden ? null : lang.value;
    if (v.lang === shown || !v.clear) {
      pending = null;
      return;
    }
    if (!now && pending !== v.lang) {
      // A second look once the text has rested, should no more typing bring one.
      pending = v.lang;
      clearTimeout(timer);
      timer = setTimeout(() => guess(false), 450);
      return;
    }
    pending = null;
    show(v.lang);
  }
  let timer = 0;
  let whole = false;
  area.addEventListener('input', e => {
    whole = whole || /^insertFrom(Paste|Drop)/.test(e.inputType || '') || !area.value;
    clearTimeout(timer);
    timer = setTimeout(() => { guess(whole); whole = false; }, 150);
  });

  page.language = {
    guess,
    choose: () => { chosen = true; guessed.hidden = true; },
    fromFile: name => { fileName = name; guess(true); },
  };
}
