// What a user would see as broken on the page now drawn, as a list of problem lines:
//   - a text that spills out of its own box, is cut off by a clipping box, or that a
//     short label (a button, tab or heading) wraps onto a second line;
//   - a text that lies over a sibling element or over another text;
//   - a control under the window's own title-bar buttons where it is not hidden behind
//     the opaque top band, or a window button that is not the topmost thing at its centre;
//   - a fading band drawn where the view does not end, or shown with nothing to scroll;
//   - a text (or a label, title or placeholder) that is a raw dictionary key or still
//     holds an unfilled "{{…}}".
// Evaluated as the body of an async function; `scrolled` says whether the content has
// just been scrolled to its end.
const NAMESPACES = [
  'common', 'nav', 'layout', 'dashboard', 'ipInfoDialog', 'nodes', 'connections', 'subscriptions', 'matchRules',
  'overrides', 'externalResources', 'providers', 'tools', 'logs', 'settings', 'core', 'toast', 'overrideSettings',
  'tunSettings', 'backup', 'codeEditor', 'configEditor', 'proxyIcon', 'ai', 'converter', 'uiMessages', 'usage',
];
const RAW_KEY = new RegExp('^(' + NAMESPACES.join('|') + ')\\.[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z0-9_-]+)*$');
const SLACK = 1.5;
const problems = [];

const shown = (el) => {
  if (!(el instanceof Element)) return false;
  if (el.checkVisibility && !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const name = (el) => {
  if (!el || !el.tagName) return String(el);
  let out = el.tagName.toLowerCase();
  for (const a of el.attributes) {
    if (a.name.startsWith('data-') || a.name === 'role') out += `[${a.name}${a.value ? '="' + a.value.slice(0, 24) + '"' : ''}]`;
  }
  const text = (el.textContent || '').trim().replace(/\s+/g, ' ');
  return out + (text ? ` "${text.slice(0, 40)}"` : '');
};
const intersect = (a, b) => {
  const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
  const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
  return w > SLACK && h > SLACK ? { left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) } : null;
};
const outside = (inner, outer) =>
  inner.left < outer.left - SLACK || inner.right > outer.right + SLACK || inner.top < outer.top - SLACK || inner.bottom > outer.bottom + SLACK;
const style = (el) => getComputedStyle(el);
const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
const scrolls = (s) => /auto|scroll/.test(s.overflowX + s.overflowY);
const ellipsis = (s) => s.textOverflow === 'ellipsis' || (s.webkitLineClamp && s.webkitLineClamp !== 'none');
const paddingBox = (el) => {
  const r = el.getBoundingClientRect();
  const s = style(el);
  return {
    left: r.left + parseFloat(s.borderLeftWidth), right: r.right - parseFloat(s.borderRightWidth),
    top: r.top + parseFloat(s.borderTopWidth), bottom: r.bottom - parseFloat(s.borderBottomWidth),
  };
};

// ---- texts: raw keys and unfilled placeholders, everywhere in the document
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const textElements = new Map(); // element -> its own text's line boxes
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  const text = node.nodeValue.trim();
  if (!text || !parent || parent.closest('script, style, noscript, template')) continue;
  if (!shown(parent)) continue;
  if (RAW_KEY.test(text)) problems.push(`raw key: ${text} in ${name(parent)}`);
  if (/\{\{[^}]*\}\}/.test(text)) problems.push(`unfilled placeholder: ${text.slice(0, 80)} in ${name(parent)}`);
  const range = document.createRange();
  range.selectNodeContents(node);
  const lineHeight = parseFloat(getComputedStyle(parent).lineHeight) || 0;
  // A glyph box taller than its line (tight leading) is measured as the line it sits in.
  const rects = [...range.getClientRects()]
    .filter((r) => r.width > 0.5 && r.height > 0.5)
    .map((r) => {
      const shave = lineHeight && r.height > lineHeight ? (r.height - lineHeight) / 2 : 0;
      return { left: r.left, right: r.right, top: r.top + shave, bottom: r.bottom - shave, width: r.width, height: r.height - 2 * shave };
    });
  if (!rects.length) continue;
  // What an ellipsis or a clipping box hides is not drawn: only the visible part counts.
  let seen = rects;
  for (let a = parent; a && a !== document.body && seen.length; a = a.parentElement) {
    const as = getComputedStyle(a);
    if (!ellipsis(as) || !clips(as)) continue;
    const edge = a.getBoundingClientRect();
    seen = seen
      .map((r) => ({ left: Math.max(r.left, edge.left), right: Math.min(r.right, edge.right), top: r.top, bottom: r.bottom }))
      .filter((r) => r.right - r.left > 0.5)
      .map((r) => ({ ...r, width: r.right - r.left, height: r.bottom - r.top }));
  }
  if (!seen.length) continue;
  textElements.set(parent, [...(textElements.get(parent) || []), ...seen]);
}
for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder], img[alt]')) {
  for (const attr of ['title', 'aria-label', 'placeholder', 'alt']) {
    const value = (el.getAttribute(attr) || '').trim();
    if (!value) continue;
    if (RAW_KEY.test(value)) problems.push(`raw key in ${attr}: ${value} on ${name(el)}`);
    if (/\{\{[^}]*\}\}/.test(value)) problems.push(`unfilled placeholder in ${attr}: ${value.slice(0, 80)} on ${name(el)}`);
  }
}

// ---- layout inside the content area
const content = document.querySelector('[data-content]');
const inContent = [...textElements.entries()].filter(([el]) => content && content.contains(el));
const lineBox = (rects) => rects.reduce((u, r) => ({
  left: Math.min(u.left, r.left), right: Math.max(u.right, r.right), top: Math.min(u.top, r.top), bottom: Math.max(u.bottom, r.bottom),
}), { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity });

for (const [el, rects] of inContent) {
  const box = lineBox(rects);
  const s = style(el);
  // its own box: a text wider than the element that holds it
  if (clips(s)) {
    if (!ellipsis(s) && !scrolls(s) && (el.scrollWidth > el.clientWidth + SLACK || el.scrollHeight > el.clientHeight + SLACK)) {
      problems.push(`text cut off in ${name(el)}`);
    }
  } else if (s.display !== 'inline' && outside(box, el.getBoundingClientRect())) {
    problems.push(`text spills out of ${name(el)}`);
  }
  // the boxes around it, up to the first one taken out of the flow (a badge, a popover)
  let cut = ellipsis(s);
  for (let a = el.parentElement; a && a !== content; a = a.parentElement) {
    const as = style(a);
    if (ellipsis(as)) cut = true;
    if (scrolls(as)) break;
    const edge = clips(as) ? paddingBox(a) : a.getBoundingClientRect();
    if (!cut && as.display !== 'inline' && as.display !== 'contents' && outside(box, edge)) {
      problems.push(`text ${clips(as) ? 'cut off by' : 'spills out of'} ${name(a)}: ${name(el)}`);
      break;
    }
    if (as.position === 'absolute' || as.position === 'fixed') break;
  }
  // a short label that breaks onto a second line
  const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.nodeValue).join('').trim();
  const label = el.closest('button, [role="tab"], [role="switch"], h1, h2, h3, [data-card-title]');
  if (label && own.length <= 16) {
    const tops = new Set(rects.map((r) => Math.round(r.top)));
    if (tops.size > 1) problems.push(`label wraps: ${name(el)}`);
  }
  // its siblings
  const parent = el.parentElement;
  if (parent) {
    const pr = parent.getBoundingClientRect();
    for (const sib of parent.children) {
      if (sib === el || !shown(sib)) continue;
      const ss = style(sib);
      const sr = sib.getBoundingClientRect();
      // a layer behind or over the whole parent (a background, a picture drawn full-bleed,
      // a drop overlay) is no sibling in the row
      const layer = ss.position === 'absolute' || ss.position === 'fixed' || /^(CANVAS|svg|IMG|VIDEO)$/.test(sib.tagName);
      if (layer && sr.width * sr.height >= 0.8 * pr.width * pr.height) continue;
      for (const r of rects) {
        if (intersect(r, sr)) {
          problems.push(`text overlaps a sibling: ${name(el)} / ${name(sib)}`);
          break;
        }
      }
    }
  }
}
// texts over other texts anywhere in the content
for (let i = 0; i < inContent.length; i++) {
  const [a, ar] = inContent[i];
  for (let j = i + 1; j < inContent.length; j++) {
    const [b, br] = inContent[j];
    if (a.contains(b) || b.contains(a)) continue;
    if (ar.some((x) => br.some((y) => intersect(x, y)))) problems.push(`texts overlap: ${name(a)} / ${name(b)}`);
  }
}

// ---- the title bar's buttons
const buttons = [...document.querySelectorAll('[data-window-button]')].filter(shown);
const topBand = document.querySelector('.scrim-top');
// The band's opaque part (its ::before) hides what lies under the window buttons.
const bandHides = (r) => {
  if (!topBand) return false;
  const cover = getComputedStyle(topBand, '::before');
  const br = topBand.getBoundingClientRect();
  return Number(cover.opacity) >= 0.999 && r.top >= br.top - SLACK && r.bottom <= br.top + parseFloat(cover.height) + SLACK;
};
for (const b of buttons) {
  const r = b.getBoundingClientRect();
  const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  if (!top || !b.contains(top)) problems.push(`window button ${b.dataset.windowButton} is covered by ${name(top)}`);
  if (!content) continue;
  const controls = content.querySelectorAll('button, a[href], input, select, textarea, [role="switch"], [role="tab"], [tabindex]');
  for (const c of controls) {
    if (!shown(c)) continue;
    const hit = intersect(c.getBoundingClientRect(), r);
    if (hit && !bandHides(hit)) problems.push(`control under the ${b.dataset.windowButton} button: ${name(c)}`);
  }
}

// ---- the fading bands
if (content) {
  const bottomBand = content.querySelector('.scrim-bottom');
  if (bottomBand) {
    const remaining = content.scrollHeight - content.clientHeight - content.scrollTop;
    const opacity = Number(style(bottomBand).opacity);
    const viewBottom = paddingBox(content).bottom;
    if (opacity > 0.01 && remaining < 1) problems.push(`bottom band shown with nothing left to scroll (opacity ${opacity})`);
    if (opacity > 0.01 && Math.abs(bottomBand.getBoundingClientRect().bottom - viewBottom) > SLACK) {
      problems.push(`bottom band drawn at ${Math.round(bottomBand.getBoundingClientRect().bottom)} instead of the view's end at ${Math.round(viewBottom)}`);
    }
  }
}

return [...new Set(problems)];
