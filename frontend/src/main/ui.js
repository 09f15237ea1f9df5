// Shared machinery of the main page: status line, timed invocation, button spinner, number fields,
// theme, and small element helpers.
import { invoke } from '../bridge.js';
import { clampNumber } from './logic.js';

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Writers that touch the page only when the value differs. The panels fill themselves from every
// loaded configuration, several times a minute, and mostly with what they show already: a write
// of the same text, value or flag would still replace a node or queue a style and paint pass.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setValue(field, value) {
  if (field.value !== value) field.value = value;
}

export function setChecked(box, checked) {
  if (box.checked !== checked) box.checked = checked;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function spinner(extra = '') {
  return el('span', `spinner ${extra}`.trim());
}

export const TIMEOUT_TEXT = '操作超时，请检查网络连接';

export function invokeWithTimeout(command, args = {}, limitMs = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(TIMEOUT_TEXT)), limitMs);
    invoke(command, args).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

let statusTimer = null;
export function showStatus(text, isError = false) {
  const line = $('status-msg');
  clearTimeout(statusTimer);
  line.textContent = text;
  line.classList.toggle('is-error', isError);
  line.classList.toggle('is-ok', !isError);
  line.style.opacity = '1';
  statusTimer = setTimeout(() => {
    line.style.opacity = '0';
  }, isError ? 10000 : 3000);
}

// A click handler running an asynchronous action with the button disabled and spinning.
export function withButtonSpinner(button, action) {
  return async () => {
    if (button.disabled) return;
    button.disabled = true;
    const former = [...button.childNodes];
    button.replaceChildren(spinner(), document.createTextNode(' 处理中...'));
    try {
      await action();
    } catch (err) {
      console.error(err);
    } finally {
      button.disabled = false;
      button.replaceChildren(...former);
    }
  };
}

export function flashError(field) {
  field.classList.remove('input-error');
  void field.offsetWidth;
  field.classList.add('input-error');
  setTimeout(() => field.classList.remove('input-error'), 1000);
}

export function clampNumberInput(field, min, max, fallback, decimal = false) {
  const { value, rewrite } = clampNumber(field.value, min, max, fallback, decimal);
  if (rewrite) {
    field.value = String(value);
    flashError(field);
  }
  return value;
}

const darkQuery = () => window.matchMedia('(prefers-color-scheme: dark)');

export function applyTheme(mode) {
  const dark = mode === 'dark' || (mode === 'system' && darkQuery().matches);
  document.documentElement.classList.toggle('dark', dark);
}

export function watchSystemScheme(currentMode) {
  darkQuery().addEventListener('change', () => {
    if (currentMode() === 'system') applyTheme('system');
  });
}

export const errText = (err) => String(err);
