// Quotes: the filtered list with "Older" paging, a quote's detail, and
// converting or closing it after a confirmation.
import { api, failureText } from './api.js';
import { $, el, clear, money, when, safeLink, stepName, say, labelCells } from './dom.js';

const PAGE_SIZE = 50;
let filters = { status: '', email: '', since: '' };
let nextCursor = null;
let listStale = true;
let current = null; // the quote shown in the detail view

function query(cursor) {
  const params = new URLSearchParams();
  if (filters.status) params.set('status', filters.status);
  if (filters.email) params.set('email', filters.email);
  if (filters.since) params.set('since', `${filters.since}T00:00:00Z`);
  params.set('limit', String(PAGE_SIZE));
  if (cursor) params.set('cursor', cursor);
  return `quotes?${params}`;
}

function quoteRow(q) {
  return el('tr', { dataset: { id: String(q.id) } },
    el('td', {}, el('a', { href: `#quote/${q.id}` }, el('span', { class: 'visually-hidden' }, 'Quote '), String(q.id))),
    el('td', { class: 'nowrap' }, when(q.created_at)),
    el('td', {}, el('span', { class: `status status-${q.status}` }, q.status)),
    el('td', {}, q.name),
    el('td', { class: 'break' }, q.email),
    el('td', {}, q.foodBankName),
    el('td', { class: 'num nowrap' }, q.estimate_value_cents === null ? 'not priced' : money(q.estimate_value_cents)),
    el('td', {}, q.referral_code ?? '—'));
}

async function loadPage(cursor) {
  const error = $('#quotes-error');
  say(error, '');
  const body = $('#quotes-table tbody');
  const older = $('#quotes-older');
  older.disabled = true;
  try {
    const page = await api('GET', query(cursor));
    if (!cursor) clear(body);
    for (const q of page.quotes) body.append(quoteRow(q));
    labelCells($('#quotes-table'));
    nextCursor = page.next_cursor || null;
    $('#quotes-empty').hidden = body.rows.length > 0;
    listStale = false;
  } catch (err) {
    say(error, failureText(err));
  } finally {
    older.hidden = !nextCursor;
    older.disabled = false;
  }
}

export function showList() {
  if (listStale) return loadPage(null);
  return Promise.resolve();
}

function readFilters(event) {
  event.preventDefault();
  filters = {
    status: $('#f-status').value,
    email: $('#f-email').value.trim(),
    since: $('#f-since').value,
  };
  return loadPage(null);
}

// ---- detail ---------------------------------------------------------------

function field(dl, label, value) {
  dl.append(el('dt', {}, label), el('dd', {}, value));
}

function estimateLines(estimate) {
  if (!estimate || typeof estimate !== 'object') return null;
  const items = [];
  const pkg = estimate.package;
  if (estimate.custom_quote_required) items.push(el('li', {}, 'Custom quote required'));
  if (pkg && pkg.name) {
    const line = pkg.subscription_line_total_cents ?? null;
    items.push(el('li', {}, `Package ${pkg.name}`, line !== null ? ` — ${money(line)} (${pkg.billing_frequency || estimate.billing_frequency || ''})` : ''));
  }
  for (const hw of Array.isArray(estimate.hardware) ? estimate.hardware : []) {
    items.push(el('li', {}, `${hw.qty} × ${hw.name} — ${money(hw.line_total_cents)}`));
  }
  for (const w of Array.isArray(estimate.warnings) ? estimate.warnings : []) {
    items.push(el('li', { class: 'warning' }, `Warning: ${w.message}`));
  }
  return items.length ? el('ul', { class: 'plain' }, items) : null;
}

function detailText(detail) {
  if (!detail || typeof detail !== 'object') return '';
  const text = (k, v) => {
    if (v === null) return '—';
    if (k.endsWith('_cents') && typeof v === 'number') return money(v);
    if (typeof v === 'boolean') return v ? 'yes' : 'no';
    return typeof v === 'object' ? JSON.stringify(v) : String(v);
  };
  return Object.entries(detail)
    .map(([k, v]) => `${k.replace(/_cents$/, '').replaceAll('_', ' ')}: ${text(k, v)}`)
    .join('; ');
}

function historyTable(history) {
  if (!history.length) return el('p', { class: 'empty' }, 'No staff action yet.');
  const table = el('table', { id: 'quote-history', class: 'stack' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col' }, 'When'), el('th', { scope: 'col' }, 'Who'),
        el('th', { scope: 'col' }, 'Action'), el('th', { scope: 'col' }, 'Detail'))),
      el('tbody', {}, history.map((h) => el('tr', { dataset: { id: String(h.id) } },
        el('td', { class: 'nowrap' }, when(h.created_at)), el('td', {}, h.actor),
        el('td', {}, h.action.replaceAll('_', ' ')), el('td', {}, detailText(h.detail))))));
  labelCells(table);
  return el('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': 'History' }, table);
}

function renderDetail(q) {
  current = q;
  $('#quote-title').textContent = `Quote ${q.id}`;
  const body = clear($('#quote-body'));
  const dl = el('dl', { class: 'fields' });
  field(dl, 'Status', el('span', { class: `status status-${q.status}`, id: 'quote-status' }, q.status));
  field(dl, 'Created', when(q.created_at));
  field(dl, 'Name', q.name);
  field(dl, 'E-mail', q.email ? el('a', { href: `mailto:${q.email}` }, q.email) : '—');
  field(dl, 'Phone', q.phone || '—');
  field(dl, 'Food bank', q.foodBankName);
  field(dl, 'Families', String(q.numberOfFamilies));
  field(dl, 'Volunteers', String(q.numberOfVolunteers));
  field(dl, 'Inventory items', String(q.numberOfItems));
  field(dl, 'Billing', q.billing_frequency);
  field(dl, 'Estimate', q.estimate_value_cents === null ? 'not priced' : money(q.estimate_value_cents));
  const lines = estimateLines(q.estimate);
  if (lines) field(dl, 'Breakdown', lines);
  field(dl, 'Referral', q.redemption
    ? el('span', { id: 'quote-redemption' }, `${q.redemption.code} (${q.redemption.status})`)
    : el('span', { id: 'quote-redemption' }, 'none'));
  let draft = 'none';
  if (q.invoice_ninja_quote_url) draft = safeLink(q.invoice_ninja_quote_url, q.invoice_ninja_quote_id || 'Open the draft');
  else if (q.invoice_ninja_quote_id) draft = q.invoice_ninja_quote_id;
  field(dl, 'Invoice Ninja draft', draft);
  field(dl, 'Financing referral sent', q.financing_referred_at ? when(q.financing_referred_at) : 'no');
  field(dl, 'Follow-up still owes', q.followup_owed.length
    ? el('span', { class: 'owes' }, q.followup_owed.map(stepName).join(', '))
    : 'nothing');
  body.append(dl, el('h2', {}, 'History'), historyTable(q.history || []));
}

async function loadDetail(id) {
  const error = $('#quote-error');
  say(error, '');
  const data = await api('GET', `quotes/${encodeURIComponent(id)}`);
  renderDetail(data);
}

export async function showDetail(id) {
  current = null;
  say($('#quote-result'), '');
  $('#quote-title').textContent = `Quote ${id || ''}`;
  clear($('#quote-body'));
  $('#quote-actions').hidden = true;
  if (!/^\d+$/.test(id || '')) {
    say($('#quote-error'), 'No quote number in the address.');
    return;
  }
  try {
    await loadDetail(id);
    $('#quote-actions').hidden = false;
  } catch (err) {
    say($('#quote-error'), err.status === 404 ? `There is no quote ${id}.` : failureText(err));
  }
}

function confirmText(action, q) {
  const who = q.foodBankName ? ` (${q.foodBankName})` : '';
  const pending = q.redemption && q.redemption.status === 'pending';
  if (action === 'convert') {
    return pending
      ? `Quote ${q.id}${who} will be marked converted. Its pending referral with code ${q.redemption.code} will be granted, and the sales mailbox will get an e-mail to apply the credits by hand in Invoice Ninja.`
      : `Quote ${q.id}${who} will be marked converted. No referral is pending, so no credits are granted and no e-mail is sent.`;
  }
  return pending
    ? `Quote ${q.id}${who} will be marked closed. Its pending referral with code ${q.redemption.code} will be voided: no credits will be granted for it.`
    : `Quote ${q.id}${who} will be marked closed. No referral is pending, so no credits change.`;
}

function ask(text) {
  const dialog = $('#confirm');
  $('#confirm-text').textContent = text;
  return new Promise((resolve) => {
    const done = (answer) => {
      ok.removeEventListener('click', yes);
      cancel.removeEventListener('click', no);
      dialog.removeEventListener('close', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const ok = $('#confirm-ok');
    const cancel = $('#confirm-cancel');
    const yes = () => done(true);
    const no = () => done(false);
    ok.addEventListener('click', yes);
    cancel.addEventListener('click', no);
    dialog.addEventListener('close', no); // Escape
    dialog.showModal();
  });
}

async function changeStatus(action) {
  const q = current;
  if (!q) return;
  const button = $(action === 'convert' ? '#quote-convert' : '#quote-close');
  if (!(await ask(confirmText(action, q)))) {
    button.focus();
    return;
  }
  say($('#quote-error'), '');
  say($('#quote-result'), '');
  const buttons = [$('#quote-convert'), $('#quote-close')];
  for (const b of buttons) b.disabled = true;
  try {
    const result = await api('POST', `quotes/${q.id}/${action}`);
    listStale = true;
    say($('#quote-result'), `Quote ${result.quote_id} is now ${result.status}. Credits granted: ${result.credits_granted ? 'yes' : 'no'}.`);
    await loadDetail(q.id);
  } catch (err) {
    say($('#quote-error'), failureText(err));
  } finally {
    for (const b of buttons) b.disabled = false;
    button.focus();
  }
}

export function reset() {
  filters = { status: '', email: '', since: '' };
  $('#quote-filters').reset();
  clear($('#quotes-table tbody'));
  clear($('#quote-body'));
  current = null;
  nextCursor = null;
  listStale = true;
  $('#quotes-older').hidden = true;
  $('#quotes-empty').hidden = true;
}

// A click anywhere on a row opens its quote, as its link does for the
// keyboard.
function openRow(event) {
  if (event.target.closest('a, button')) return;
  const row = event.target.closest('tr[data-id]');
  if (row && !window.getSelection().toString()) location.hash = `#quote/${row.dataset.id}`;
}

export function init() {
  $('#quote-filters').addEventListener('submit', readFilters);
  $('#quotes-table tbody').addEventListener('click', openRow);
  $('#quotes-older').addEventListener('click', () => nextCursor && loadPage(nextCursor));
  $('#quote-convert').addEventListener('click', () => changeStatus('convert'));
  $('#quote-close').addEventListener('click', () => changeStatus('close'));
}
