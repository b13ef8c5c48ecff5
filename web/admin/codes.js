// Referral codes: the list with Activate / Deactivate, and the form for a
// new partner code with the API's messages next to the field they concern.
import { api, failureText, AuthError } from './api.js';
import { $, el, clear, money, when, say, labelCells } from './dom.js';

const FIELDS = {
  code: { input: '#c-code', error: '#c-code-error' },
  partner: { input: '#c-partner', error: '#c-partner-error' },
  max: { input: '#c-max', error: '#c-max-error' },
};

// The field an API message is about: the messages name the JSON key.
function fieldOf(message) {
  if (/partner_name/.test(message)) return 'partner';
  if (/max_uses/.test(message)) return 'max';
  return 'code';
}

function clearErrors() {
  for (const f of Object.values(FIELDS)) {
    say($(f.error), '');
    $(f.input).removeAttribute('aria-invalid');
  }
}

function showFieldError(name, message) {
  const f = FIELDS[name];
  say($(f.error), message);
  $(f.input).setAttribute('aria-invalid', 'true');
  $(f.input).focus();
}

function row(c) {
  const label = c.active ? 'Deactivate' : 'Activate';
  return el('tr', { dataset: { id: c.code } },
    el('td', { class: 'code' }, c.code),
    el('td', {}, c.type),
    el('td', {}, c.partner_name ?? (c.type === 'foodbank' && c.foodbank_id ? `food bank ${c.foodbank_id}` : '—')),
    el('td', { class: 'num nowrap' }, c.max_uses === null ? `${c.use_count} of unlimited` : `${c.use_count} of ${c.max_uses}`),
    el('td', {}, el('span', { class: c.active ? 'status status-active' : 'status status-inactive' }, c.active ? 'active' : 'inactive')),
    el('td', { class: 'num' }, String(c.pending_count)),
    el('td', { class: 'num' }, String(c.granted_count)),
    el('td', { class: 'num nowrap' }, money(c.granted_credit_cents)),
    el('td', { class: 'nowrap' }, when(c.created_at)),
    el('td', {}, c.created_by ?? '—'),
    el('td', { class: 'action' },
      el('button', { type: 'button', class: c.active ? 'secondary' : '', onclick: () => setActive(c, !c.active) }, label)));
}

async function load() {
  const data = await api('GET', 'referralCodes');
  const body = clear($('#codes-table tbody'));
  for (const c of data.codes) body.append(row(c));
  labelCells($('#codes-table'));
}

export async function show() {
  say($('#codes-error'), '');
  try {
    await load();
  } catch (err) {
    say($('#codes-error'), failureText(err));
  }
}

async function setActive(c, active) {
  say($('#codes-error'), '');
  say($('#codes-result'), '');
  try {
    await api('PUT', `referralCodes/${c.id}/active`, { active });
    await load();
    say($('#codes-result'), `${c.code} is now ${active ? 'active' : 'inactive'}.`);
    // Keyboard users stay on the row they were working on.
    const again = [...$('#codes-table tbody').rows].find((tr) => tr.dataset.id === c.code);
    if (again) again.querySelector('button').focus();
  } catch (err) {
    say($('#codes-error'), failureText(err));
  }
}

async function create(event) {
  event.preventDefault();
  clearErrors();
  say($('#codes-result'), '');
  const body = { partner_name: $('#c-partner').value, code: $('#c-code').value.trim() || null, max_uses: null };
  const max = $('#c-max').value.trim();
  if (max) {
    if (!/^[+-]?\d+$/.test(max)) {
      showFieldError('max', 'Maximum uses must be a whole number, or empty for unlimited.');
      return;
    }
    body.max_uses = Number(max);
  }
  const submit = event.submitter || $('#code-form button[type=submit]');
  submit.disabled = true;
  try {
    const created = await api('POST', 'referralCodes', body);
    $('#code-form').reset();
    say($('#codes-result'), `Created ${created.code}.`);
    await load();
  } catch (err) {
    if (err instanceof AuthError) return;
    if (err.status === 400 || err.status === 409) showFieldError(fieldOf(err.message), err.message);
    else say($('#codes-error'), failureText(err));
  } finally {
    submit.disabled = false;
  }
}

export function reset() {
  clearErrors();
  $('#code-form').reset();
  say($('#codes-result'), '');
  clear($('#codes-table tbody'));
}

export function init() {
  $('#code-form').addEventListener('submit', create);
}
