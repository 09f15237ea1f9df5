// The news widget: the current item's caption, its story's designer buttons, the hover panel,
// dragging with the delayed save of the widget's place, and the reports the native hover watcher
// needs (open state and the caption's height).
import '../styles.css';
import './widgets.css';
import './news.css';
import { convertFileSrc, currentWindow, invoke, listen, openUrl } from '../bridge.js';
import { setHidden, setText } from '../main/ui.js';
import { fileOrUrl, hoverReports, redrawOnChange, textOf } from './common.js';
import { DragTracker, NO_TITLE, designerButtons, formatNewsTime } from './logic.js';

const RELOAD_MS = 60000;
const HOVER_REPORT_MS = 50;
const LINK_TEXT = '>> 完整内容请点击查看 <<';

const $ = (id) => document.getElementById(id);
const appWindow = currentWindow();

let items = [];
let current = null;
let initialRefreshDone = false;

function show(node, visible) {
  setHidden(node, !visible);
}

function openStory(url) {
  // A refused address opens nothing and is not reported.
  if (url) openUrl(url).catch(() => {});
}

// Scrolls the designer row sideways so that the current item's button is in view.
function revealCurrentDesigner() {
  const row = $('designer-buttons');
  const button = row.querySelector('.is-current');
  if (!button) return;
  const view = row.getBoundingClientRect();
  const box = button.getBoundingClientRect();
  if (box.left < view.left) row.scrollLeft -= view.left - box.left;
  else if (box.right > view.right) row.scrollLeft += box.right - view.right;
}

function designerButton(button) {
  const node = document.createElement('button');
  node.type = 'button';
  node.className = `designer-btn is-${button.look}`;
  node.textContent = button.label;
  if (button.live) {
    node.addEventListener('click', () => {
      invoke('set_current_index', { index: button.index }).catch((err) => console.error('Failed to switch designer:', err));
    });
  }
  return node;
}

function renderDesignerButtons(shown) {
  const row = $('designer-buttons');
  const buttons = designerButtons(items, shown, current);
  redrawOnChange(row, JSON.stringify(buttons), () => row.replaceChildren(...buttons.map(designerButton)));
  row.scrollLeft = 0;
}

// The caption's title: the story's icon, then its title.
function drawTitle(title, icon, text) {
  const parts = [];
  if (icon) {
    const img = document.createElement('img');
    img.className = 'news-icon';
    img.alt = '';
    img.draggable = false;
    img.src = icon;
    parts.push(img);
  }
  parts.push(document.createTextNode(text));
  title.replaceChildren(...parts);
}

// The story's text, then the link to the whole story when it has one.
function drawContent(content, text, url) {
  content.replaceChildren(document.createTextNode(text));
  if (url) {
    const link = document.createElement('span');
    link.className = 'news-link';
    link.textContent = LINK_TEXT;
    link.addEventListener('click', () => openStory(url));
    content.append(document.createTextNode('\n'), link);
  }
}

// Every part is written only where it differs from what the widget shows already.
function renderNews(item) {
  const imageTitle = textOf(item.image_title);
  setText($('image-title'), imageTitle);
  show($('image-title'), Boolean(imageTitle));

  const title = $('news-title');
  const icon = fileOrUrl(item.local_favicon_path, item.favicon, convertFileSrc);
  const titleText = textOf(item.news_title) || NO_TITLE;
  redrawOnChange(title, JSON.stringify([icon, titleText]), () => drawTitle(title, icon, titleText));
  const url = textOf(item.news_url);
  title.classList.toggle('is-link', Boolean(url));

  setText($('news-time'), formatNewsTime(item.publish_time));

  const content = $('news-content');
  const contentText = textOf(item.news_content);
  redrawOnChange(content, JSON.stringify([contentText, url]), () => drawContent(content, contentText, url));

  const imageContent = textOf(item.image_content);
  setText($('image-content-text'), imageContent);
  show($('image-content-box'), Boolean(imageContent));

  requestAnimationFrame(() => {
    content.scrollTop = 0;
    $('news-content-area').scrollTop = 0;
    revealCurrentDesigner();
    requestAnimationFrame(() => {
      const height = $('news-title-bar').clientHeight + 10;
      invoke('set_news_title_height', { height }).catch((err) => console.error('Failed to push logical height to backend:', err));
    });
  });

  renderDesignerButtons(item);
}

function showWaiting() {
  current = null;
  show($('news-title-bar'), false);
  show($('news-content-area'), false);
  show($('empty-state'), true);
}

async function initialRefresh() {
  initialRefreshDone = true;
  console.log('No items found, triggering initial refresh...');
  try {
    await invoke('refresh_items', { forceRebuild: false });
    const list = await invoke('get_all_items');
    if (Array.isArray(list) && list.length > 0) {
      await invoke('set_current_index', { index: 0 });
      refreshNews();
    }
  } catch (err) {
    console.error('Initial refresh failed:', err);
  }
}

export async function refreshNews() {
  let item;
  try {
    item = await invoke('get_current_item');
    const list = await invoke('get_all_items');
    items = Array.isArray(list) ? list : [];
    if (item) {
      current = item;
      renderNews(item);
      show($('news-title-bar'), true);
      show($('news-content-area'), true);
      show($('empty-state'), false);
      return;
    }
  } catch (err) {
    console.error('Failed to fetch data:', err);
    return;
  }
  showWaiting();
  if (items.length === 0 && !initialRefreshDone) initialRefresh();
}

// The vertical wheel scrolls a designer row that is wider than the caption.
function wireDesignerWheel() {
  const row = $('designer-buttons');
  row.addEventListener(
    'wheel',
    (event) => {
      if (row.scrollWidth <= row.clientWidth) return;
      const delta = event.deltaY || event.deltaX;
      if (!delta) return;
      row.scrollLeft += delta;
      event.preventDefault();
    },
    { passive: false },
  );
}

function wireTitleLink() {
  $('news-title').addEventListener('click', () => {
    if (current) openStory(textOf(current.news_url));
  });
}

function wireHoverReports() {
  const report = (isOpen) => () =>
    invoke('set_news_tooltip_state', { isOpen }).catch((err) => console.error('Failed to set news tooltip state:', err));
  const hover = hoverReports({ openDelay: HOVER_REPORT_MS, closeDelay: HOVER_REPORT_MS, onOpen: report(true), onClose: report(false) });
  $('app').addEventListener('mouseenter', hover.enter);
  $('app').addEventListener('mouseleave', hover.leave);
}

function initTitleBarDrag() {
  const tracker = new DragTracker({
    onSave: () =>
      invoke('save_news_widget_position').then(
        () => console.log('新闻窗口位置已保存'),
        (err) => console.error('保存位置失败:', err),
      ),
  });
  $('news-title-bar').addEventListener('mousedown', (event) => {
    if (event.target.closest('#news-title, #designer-buttons')) return;
    tracker.press();
    appWindow.startDragging().catch((err) => console.error(err));
  });
  appWindow.onMoved(() => tracker.moved());
}

async function initNewsWidget() {
  await refreshNews();
  await listen('data-updated', () => {
    console.log('Received data-updated event, fetching new data.');
    refreshNews();
  });
  setInterval(refreshNews, RELOAD_MS);
  wireHoverReports();
}

document.addEventListener('contextmenu', (event) => event.preventDefault());
wireTitleLink();
wireDesignerWheel();

function start() {
  initTitleBarDrag();
  initNewsWidget();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
