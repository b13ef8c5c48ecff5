// Owed follow-ups: what the quotes' follow-ups still owe, with Retry. A
// retry runs in the background on the server; the row shows "queued" and
// goes once the send is recorded (or shows the new error when it failed
// again).
import { api, failureText } from './api.js';
import { $, el, clear, when, age, stepName, say, labelCells } from './dom.js';

const POLL_MS = 1000;
const POLL_FOR_MS = 90000;
let setOwedCount = () => {};
const queued = new Map(); // quote id -> attempts per step when Retry was pressed

function row(f) {
  const id = String(f.quote_id);
  const isQueued = queued.has(id);
  const retry = el('button', { type: 'button', class: 'retry', disabled: isQueued, onclick: () => retryQuote(id) }, 'Retry');
  return el('tr', { dataset: { id, step: f.step } },
    el('td', {}, el('a', { href: `#quote/${id}` }, el('span', { class: 'visually-hidden' }, 'Quote '), id)),
    el('td', {}, stepName(f.step)),
    el('td', { class: 'num' }, String(f.attempts)),
    el('td', { class: 'break' }, f.last_error ?? '—'),
    el('td', { class: 'nowrap' }, f.next_attempt_at ? when(f.next_attempt_at) : '—'),
    el('td', { class: 'nowrap' }, age(f.stored_at)),
    el('td', { class: 'action' }, isQueued ? el('span', { class: 'queued' }, 'queued') : retry));
}

function render(owed) {
  const body = clear($('#followups-table tbody'));
  for (const f of owed) body.append(row(f));
  labelCells($('#followups-table'));
  $('#followups-empty').hidden = owed.length > 0;
  setOwedCount(owed.length);
}

async function load() {
  const owed = await api('GET', 'followups');
  return Array.isArray(owed) ? owed : [];
}

export async function show() {
  say($('#followups-error'), '');
  try {
    render(await load());
  } catch (err) {
    say($('#followups-error'), failureText(err));
  }
}

function markQueued(id) {
  for (const tr of $('#followups-table tbody').querySelectorAll('tr')) {
    if (tr.dataset.id !== id) continue;
    const cell = tr.querySelector('td.action');
    clear(cell).append(el('span', { class: 'queued' }, 'queued'));
  }
}

// Waits until the quote's sends are no longer owed, or an attempt more
// has failed, redrawing the table each time.
async function watch(id, before) {
  const until = Date.now() + POLL_FOR_MS;
  while (Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    if (!queued.has(id)) return; // signed out meanwhile
    let owed;
    try {
      owed = await load();
    } catch (err) {
      queued.delete(id);
      say($('#followups-error'), failureText(err));
      return;
    }
    const mine = owed.filter((f) => String(f.quote_id) === id);
    const failedAgain = mine.some((f) => f.attempts > (before.get(f.step) ?? 0));
    if (!mine.length || failedAgain) {
      queued.delete(id);
      render(owed);
      say($('#followups-result'), mine.length
        ? `Quote ${id}: the retry failed again; it stays owed.`
        : `Quote ${id}: sent.`);
      return;
    }
    render(owed);
  }
  queued.delete(id);
  show();
}

async function retryQuote(id) {
  say($('#followups-error'), '');
  say($('#followups-result'), '');
  const before = new Map();
  for (const tr of $('#followups-table tbody').querySelectorAll('tr')) {
    if (tr.dataset.id === id) before.set(tr.dataset.step, Number(tr.cells[2].textContent));
  }
  queued.set(id, before);
  markQueued(id);
  $('#followups-table').closest('.table-wrap').focus();
  try {
    await api('POST', `quotes/${id}/followup/retry`);
  } catch (err) {
    queued.delete(id);
    const text = failureText(err);
    if (text) say($('#followups-error'), `Quote ${id}: ${text}`);
    await show();
    return;
  }
  say($('#followups-result'), `Quote ${id}: queued.`);
  await watch(id, before);
}

export function reset() {
  queued.clear();
  clear($('#followups-table tbody'));
  $('#followups-empty').hidden = true;
}

export function init(hooks) {
  setOwedCount = hooks.setOwedCount;
}
