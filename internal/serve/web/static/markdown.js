// A small Markdown renderer for the manual view. It builds DOM nodes and
// inserts every piece of the source as text, so HTML inside the Markdown
// shows as written. qobMarkdown.render(text, onLink) returns
// {element, headings}; qobMarkdown.slug(text) gives a heading's anchor.
"use strict";

(function () {
  function el(tag, cls) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    return node;
  }

  // The anchor of a heading: lower-cased, trimmed, only letters, digits,
  // "_", white space and "-", white space runs turned into "-".
  function slug(text) {
    return text
      .toLowerCase()
      .trim()
      .replace(/[^\p{L}\p{N}_\s-]/gu, "")
      .replace(/\s+/g, "-");
  }

  // Inline markup in one left-to-right pass: `code`, **bold** / __bold__,
  // *italic*, images ![text](file) and [text](target); nested texts are
  // rendered recursively. The page does not serve the manual's image
  // files, so an image shows as its text, never as a link to nowhere.
  function inline(text, parent, onLink) {
    let plain = "";
    const flush = () => {
      if (plain) parent.appendChild(document.createTextNode(plain));
      plain = "";
    };
    let i = 0;
    while (i < text.length) {
      const rest = text.slice(i);
      let m;
      if ((m = /^`([^`]+)`/.exec(rest))) {
        flush();
        const code = el("code");
        code.textContent = m[1];
        parent.appendChild(code);
      } else if ((m = /^\*\*(.+?)\*\*/.exec(rest)) || (m = /^__(.+?)__/.exec(rest))) {
        flush();
        const strong = el("strong");
        inline(m[1], strong, onLink);
        parent.appendChild(strong);
      } else if ((m = /^\*([^*]+)\*/.exec(rest))) {
        flush();
        const em = el("em");
        inline(m[1], em, onLink);
        parent.appendChild(em);
      } else if ((m = /^!\[([^\]]*)\]\(([^)\s]*)\)/.exec(rest))) {
        flush();
        const image = el("span", "md-image");
        image.textContent = "[Image: " + (m[1] || m[2]) + "]";
        parent.appendChild(image);
      } else if ((m = /^\[([^\]]+)\]\(([^)\s]*)\)/.exec(rest))) {
        flush();
        const a = el("a");
        const target = m[2];
        a.href = "#";
        a.dataset.target = target;
        a.addEventListener("click", (ev) => {
          ev.preventDefault();
          if (onLink) onLink(target);
        });
        inline(m[1], a, onLink);
        parent.appendChild(a);
      } else {
        plain += text[i];
        i += 1;
        continue;
      }
      i += m[0].length;
    }
    flush();
  }

  const fenceRE = /^(```|~~~)\s*(\S*)\s*$/;
  // A line of an indented code block: four spaces or a tab, then text.
  const indentedRE = /^( {4}|\t)\s*\S/;
  const headingRE = /^(#{1,6}) +(.*?)(?: +#+)?\s*$/;
  const ruleRE = /^ {0,3}([-*_])(?: *\1){2,} *$/;
  const itemRE = /^(\s*)([-*+]|\d+[.)]) +(.*)$/;

  function indentOf(spaces) {
    let n = 0;
    for (const ch of spaces) n += ch === "\t" ? 4 : 1;
    return n;
  }

  function startsBlock(line) {
    return (
      fenceRE.test(line) ||
      headingRE.test(line) ||
      ruleRE.test(line) ||
      line.startsWith("|") ||
      line.startsWith(">") ||
      itemRE.test(line)
    );
  }

  function splitRow(line) {
    let body = line.trim();
    if (body.startsWith("|")) body = body.slice(1);
    if (body.endsWith("|")) body = body.slice(0, -1);
    return body.split("|").map((c) => c.trim());
  }

  function isSeparatorRow(line) {
    return splitRow(line).every((c) => /^:?-+:?$/.test(c));
  }

  function table(lines, onLink) {
    const t = el("table");
    const rows = lines.filter((l) => !isSeparatorRow(l));
    const hasHeader = lines.length > 1 && isSeparatorRow(lines[1]);
    rows.forEach((line, n) => {
      const header = hasHeader && n === 0;
      const section = header ? t.tHead || t.createTHead() : t.tBodies[0] || t.createTBody();
      const tr = section.insertRow();
      for (const cell of splitRow(line)) {
        const c = el(header ? "th" : "td");
        inline(cell, c, onLink);
        tr.appendChild(c);
      }
    });
    return t;
  }

  // Lists: items at two spaces of indentation per level; indented lines
  // continue the item; one blank line between items keeps the list open.
  function list(lines, start, onLink) {
    const items = [];
    let i = start;
    const first = itemRE.exec(lines[i]);
    const ordered = /\d/.test(first[2]);
    while (i < lines.length) {
      const line = lines[i];
      const m = itemRE.exec(line);
      if (m) {
        const level = Math.floor(indentOf(m[1]) / 2);
        const isOrdered = /\d/.test(m[2]);
        if (level === 0 && isOrdered !== ordered) break;
        items.push({ level, ordered: isOrdered, text: m[3] });
        i += 1;
      } else if (line.trim() === "") {
        if (i + 1 < lines.length && itemRE.test(lines[i + 1])) {
          i += 1;
          continue;
        }
        break;
      } else if (/^\s+\S/.test(line) && items.length) {
        items[items.length - 1].text += " " + line.trim();
        i += 1;
      } else {
        break;
      }
    }
    const root = el(ordered ? "ol" : "ul");
    const stack = [{ list: root, level: 0 }];
    let last = null;
    for (const item of items) {
      while (stack.length > 1 && item.level < stack[stack.length - 1].level) stack.pop();
      const top = stack[stack.length - 1];
      if (item.level > top.level && last) {
        const sub = el(item.ordered ? "ol" : "ul");
        last.appendChild(sub);
        stack.push({ list: sub, level: item.level });
      }
      const li = el("li");
      inline(item.text, li, onLink);
      stack[stack.length - 1].list.appendChild(li);
      last = li;
    }
    return { node: root, next: i };
  }

  // A code block of lines, shown as written.
  function codeBlock(lines) {
    const pre = el("pre");
    const code = el("code");
    code.textContent = lines.join("\n");
    pre.appendChild(code);
    return pre;
  }

  function render(text, onLink) {
    const lines = String(text).replace(/\r\n?/g, "\n").split("\n");
    const article = el("article", "markdown");
    const headings = [];
    const used = new Map();
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      let m;
      if (line.trim() === "") {
        i += 1;
      } else if (indentedRE.test(line)) {
        // Indented lines (and blank lines between them) are code, less
        // their first four columns; they never interrupt a paragraph.
        const body = [];
        while (i < lines.length && (indentedRE.test(lines[i]) ||
            (lines[i].trim() === "" && i + 1 < lines.length && indentedRE.test(lines[i + 1])))) {
          body.push(lines[i++].replace(/^( {4}|\t)/, ""));
        }
        article.appendChild(codeBlock(body));
      } else if ((m = fenceRE.exec(line))) {
        const body = [];
        i += 1;
        while (i < lines.length && !lines[i].startsWith(m[1])) body.push(lines[i++]);
        i += 1;
        article.appendChild(codeBlock(body));
      } else if ((m = headingRE.exec(line))) {
        const level = m[1].length;
        const title = m[2];
        let anchor = slug(title);
        const seen = used.get(anchor) || 0;
        used.set(anchor, seen + 1);
        if (seen) anchor += "-" + seen;
        const h = el("h" + level);
        h.id = "md-" + anchor;
        inline(title, h, onLink);
        article.appendChild(h);
        headings.push({ level, text: title, id: h.id });
        i += 1;
      } else if (ruleRE.test(line)) {
        article.appendChild(el("hr"));
        i += 1;
      } else if (line.startsWith("|")) {
        const rows = [];
        while (i < lines.length && lines[i].startsWith("|")) rows.push(lines[i++]);
        article.appendChild(table(rows, onLink));
      } else if (line.startsWith(">")) {
        const parts = [];
        while (i < lines.length && lines[i].startsWith(">")) {
          parts.push(lines[i++].replace(/^>\s?/, ""));
        }
        const quote = el("blockquote");
        const p = el("p");
        inline(parts.join(" ").trim(), p, onLink);
        quote.appendChild(p);
        article.appendChild(quote);
      } else if (itemRE.test(line)) {
        const l = list(lines, i, onLink);
        article.appendChild(l.node);
        i = l.next;
      } else {
        const parts = [line.trim()];
        i += 1;
        while (i < lines.length && lines[i].trim() !== "" && !startsBlock(lines[i])) {
          parts.push(lines[i++].trim());
        }
        const p = el("p");
        inline(parts.join(" "), p, onLink);
        article.appendChild(p);
      }
    }
    return { element: article, headings };
  }

  window.qobMarkdown = { render, slug };
})();
