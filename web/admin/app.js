// The staff console: sign-in, the header with the owed count, and the
// views behind the hash (#quotes, #quote/42, #followups, #codes,
// #financing).
import { api, getToken, setToken, clearToken, whenSignedOut, AuthError, failureText } from './api.js';
import { $, say } from './dom.js';
import * as quotes from './quotes.js';
import * as followups from './followups.js';
import * as codes from './codes.js';
import * as financing from './financing.js';

const VIEWS = {
  quotes: { section: 'view-quotes', show: () => quotes.showList() },
  quote: { section: 'view-quote', nav: 'quotes', show: (arg) => quotes.showDetail(arg) },
  followups: { section: 'view-followups', show: () => followups.show() },
  codes: { section: 'view-codes', show: () => codes.show() },
  financing: { section: 'view-financing', show: () => financing.show() },
};
const OWED_REFRESH_MS = 30000;

let signedIn = false;
let owedTimer = 0;

function showSection(id) {
  for (const section of document.querySelectorAll('main > .view')) section.hidden = section.id !== id;
}

function showSignIn(reason) {
  signedIn = false;
  clearInterval(owedTimer);
  $('#top').hidden = true;
  $('#who').textContent = '';
  const dialog = $('#confirm');
  if (dialog.open) dialog.close();
  // What the last staff member saw goes with them.
  quotes.reset();
  followups.reset();
  codes.reset();
  financing.reset();
  showSection('view-signin');
  say($('#signin-reason'), reason);
  $('#secret').focus();
}

async function refreshOwed() {
  try {
    const owed = await api('GET', 'followups');
    setOwedCount(Array.isArray(owed) ? owed.length : 0);
  } catch (err) {
    if (!(err instanceof AuthError)) $('#owed-count').textContent = '?';
  }
}

function setOwedCount(n) {
  $('#owed-count').textContent = String(n);
  $('#owed-link').classList.toggle('has-owed', n > 0);
}

async function route() {
  if (!signedIn) return;
  const [name, arg] = location.hash.replace(/^#/, '').split('/');
  const view = VIEWS[name] ? name : 'quotes';
  const target = VIEWS[view];
  for (const link of document.querySelectorAll('nav a[data-view]')) {
    if (link.dataset.view === (target.nav || view)) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  showSection(target.section);
  const heading = $(`#${target.section} h1`);
  heading.focus({ preventScroll: true });
  refreshOwed();
  await target.show(arg);
}

async function enter() {
  const who = await api('GET', 'whoami');
  signedIn = true;
  $('#who').textContent = `Signed in as ${who && who.actor ? who.actor : 'staff'}`;
  $('#top').hidden = false;
  say($('#signin-reason'), '');
  clearInterval(owedTimer);
  owedTimer = setInterval(refreshOwed, OWED_REFRESH_MS);
  await route();
}

async function signIn(event) {
  event.preventDefault();
  const input = $('#secret');
  const token = input.value.trim();
  if (!token) {
    say($('#signin-reason'), 'Enter the admin secret or your staff token.');
    input.focus();
    return;
  }
  setToken(token);
  input.value = '';
  try {
    await enter();
  } catch (err) {
    if (!(err instanceof AuthError)) {
      clearToken();
      showSignIn(failureText(err));
    }
  }
}

function signOut() {
  clearToken();
  showSignIn('Signed out.');
}

function start() {
  whenSignedOut(showSignIn);
  $('#signin-form').addEventListener('submit', signIn);
  $('#sign-out').addEventListener('click', signOut);
  window.addEventListener('hashchange', () => route().catch((err) => console.error(err)));
  quotes.init();
  followups.init({ setOwedCount });
  codes.init();
  financing.init();
  if (getToken()) {
    enter().catch((err) => {
      if (!(err instanceof AuthError)) showSignIn(failureText(err));
    });
  } else {
    showSignIn('');
  }
}

start();
