// The about tab: manifest, sub-tabs and the Markdown pages, cleaned before they become markup.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { invoke, listen } from '../bridge.js';
import { state } from './state.js';
import { $, el, errText } from './ui.js';

// Each command the tab calls makes the native side refresh its copy in the background and announce
// it with an event. The tab answers one manifest event per opening, and one content event per file
// name per load that the user started, so a native side that announces on every call cannot drive
// the tab into endless reloads, while every fresh copy that arrives later is still shown once: also
// the page that a fresh manifest puts first after the old first page's own update came in.
const answered = { manifest: false, files: new Set() };

const COPY_ICON =
  '<svg viewBox="0 0 24 24" width="14" height="14"><rect x="8" y="8" width="12" height="12" rx="2"/><rect x="4" y="4" width="12" height="12" rx="2"/></svg>';
const CHECK_ICON = '<svg viewBox="0 0 24 24" width="14" height="14"><path d="M5 12l5 5L20 7"/></svg>';

export function renderMarkdown(text) {
  return DOMPurify.sanitize(marked.parse(String(text ?? '')));
}

function renderAboutTabs(tabs) {
  const bar = $('about-tabs');
  bar.replaceChildren();
  bar.hidden = tabs.length <= 1;
  for (const tab of tabs) {
    const button = el('button', 'about-tab', tab.title ?? '');
    button.dataset.file = tab.file ?? '';
    button.addEventListener('click', () => userLoadPage(tab.file));
    bar.append(button);
  }
}

function addCopyButtons(root) {
  for (const code of root.querySelectorAll('code')) {
    if (code.parentElement?.tagName === 'PRE' || !code.textContent.trim()) continue;
    const wrap = el('span', 'code-wrap');
    const button = el('button', 'copy-btn');
    button.type = 'button';
    button.title = '复制';
    button.innerHTML = COPY_ICON;
    button.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(code.textContent);
      } catch {
        return;
      }
      button.innerHTML = CHECK_ICON;
      button.classList.add('copied');
      setTimeout(() => {
        button.innerHTML = COPY_ICON;
        button.classList.remove('copied');
      }, 1500);
    });
    code.replaceWith(wrap);
    wrap.append(code, button);
  }
}

async function loadAboutPage(file) {
  state.currentAboutFile = file;
  for (const b of $('about-tabs').children) b.classList.toggle('active', b.dataset.file === file);
  const content = $('about-content');
  try {
    const text = await invoke('get_about_content', { filename: file });
    content.innerHTML = renderMarkdown(text);
    for (const link of content.querySelectorAll('a')) {
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
    }
    addCopyButtons(content);
  } catch (err) {
    console.error('加载说明内容失败:', err);
    content.replaceChildren(el('p', 'load-error', '加载内容失败: ' + errText(err)));
  }
}

async function loadAboutManifest() {
  try {
    const tabs = await invoke('get_about_manifest');
    const list = Array.isArray(tabs) ? tabs : [];
    renderAboutTabs(list);
    if (list.length) await loadAboutPage(list[0].file);
  } catch (err) {
    console.error('加载说明页面失败:', err);
    $('about-content').replaceChildren(el('p', 'load-error', '加载失败: ' + errText(err)));
  }
}

function userLoadPage(file) {
  answered.files.clear();
  return loadAboutPage(file);
}

// The first opening of the tab.
export function openAbout() {
  if (state.aboutLoaded) return;
  state.aboutLoaded = true;
  answered.manifest = false;
  answered.files.clear();
  loadAboutManifest();
}

export function wireAboutEvents() {
  listen('about-manifest-updated', () => {
    if (!state.aboutLoaded || answered.manifest) return;
    answered.manifest = true;
    loadAboutManifest();
  });
  listen('about-content-updated', ({ payload }) => {
    if (!state.aboutLoaded || payload !== state.currentAboutFile || answered.files.has(payload)) return;
    answered.files.add(payload);
    loadAboutPage(payload);
  });
}
