// The admin API, same origin. The bearer token lives in sessionStorage only:
// it is gone when the tab closes and never goes into a cookie or a URL.

const TOKEN_KEY = 'velkaro.adminToken';

export const getToken = () => sessionStorage.getItem(TOKEN_KEY);
export const setToken = (token) => sessionStorage.setItem(TOKEN_KEY, token);
export const clearToken = () => sessionStorage.removeItem(TOKEN_KEY);

// A failed call: status 0 when the server could not be reached.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The server refused the token (401) or has no admin secret set (503): the
// console returns to the sign-in form with the reason.
export class AuthError extends ApiError {}

let onAuthFailure = () => {};
export function whenSignedOut(callback) {
  onAuthFailure = callback;
}

const STATUS_TEXT = {
  400: 'The request was refused',
  404: 'Not found (it may have been removed)',
  409: 'Refused: the state changed meanwhile',
  429: 'Too many requests: wait a moment and try again',
  500: 'The server failed; see its log',
};

// api('GET', 'quotes?email=...') -> the parsed JSON answer (null for an
// empty body); throws ApiError.
export async function api(method, path, body) {
  const token = getToken();
  if (!token) {
    // A call left over from before Sign out (a poll, a refresh): nothing
    // to send it with, and the sign-in form is showing already.
    throw new AuthError(401, 'not signed in');
  }
  const headers = { Authorization: `Bearer ${token}`, Accept: 'application/json' };
  const init = { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(`/api/admin/${path}`, init);
  } catch {
    throw new ApiError(0, 'The server cannot be reached. Check the connection and try again.');
  }
  if (response.status === 401 || response.status === 503) {
    clearToken();
    const reason = response.status === 401
      ? 'Wrong secret: the server did not accept it. Sign in again.'
      : 'The admin API is not configured on this server (ADMIN_API_SECRET is unset or a placeholder).';
    onAuthFailure(reason);
    throw new AuthError(response.status, reason);
  }
  const text = await response.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' ? data.error
      : STATUS_TEXT[response.status] || `The server answered ${response.status}`;
    throw new ApiError(response.status, message);
  }
  return data;
}

// The message to show for a failure; none for a refused token, which has
// already brought back the sign-in form.
export function failureText(err) {
  if (err instanceof AuthError) return '';
  if (err instanceof ApiError) return err.message;
  console.error(err);
  return 'Something went wrong in the page; reload it.';
}
