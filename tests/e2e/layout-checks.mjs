// Checks that run inside the page (handed to page.evaluate): text contrast against what is
// drawn behind it, field frames, and elements that reach past the window's sides.

// WCAG AA: 4.5:1 for text, 3:1 for large text (24px, or 18.66px bold) and for field frames.
export function contrastProblems() {
  const parse = (value) => {
    const match = /rgba?\(([^)]+)\)/.exec(value);
    if (!match) return null;
    const parts = match[1]
      .split(/[\s,/]+/)
      .filter(Boolean)
      .map(Number);
    return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
  };
  const over = (top, bottom) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
  };
  const luminance = (rgb) => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return (
      0.2126 * channel(rgb[0]) +
      0.7152 * channel(rgb[1]) +
      0.0722 * channel(rgb[2])
    );
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const gradientStops = (image) =>
    [...image.matchAll(/rgba?\([^)]+\)/g)].map((stop) => parse(stop[0]));
  // The colours that may lie behind an element: its own and its ancestors' backgrounds,
  // translucent layers composed over the first solid one (every stop of a gradient counts).
  const backdrops = (element) => {
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      const stops = gradientStops(style.backgroundImage);
      if (stops.length) {
        layers.push(stops);
        if (stops.every((stop) => stop[3] === 1)) break;
      }
      const colour = parse(style.backgroundColor);
      if (colour && colour[3] > 0) {
        layers.push([colour]);
        if (colour[3] === 1) break;
      }
    }
    let result = [[0, 0, 0, 1]];
    for (const layer of layers.reverse())
      result = layer.flatMap((top) =>
        result.map((bottom) => over(top, bottom)),
      );
    return result;
  };
  const opacity = (element) => {
    let value = 1;
    for (let node = element; node; node = node.parentElement)
      value *= Number(getComputedStyle(node).opacity);
    return value;
  };
  const shown = (element) =>
    element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility === "visible";
  const inactive = (element) =>
    element.closest(":disabled, [aria-disabled='true'], [hidden]") !== null;
  const describe = (element) =>
    `${element.tagName.toLowerCase()}${element.className ? "." + String(element.className).trim().split(/\s+/)[0] : ""}`;

  const problems = [];
  const check = (element, foreground, text, needed) => {
    for (const backdrop of backdrops(element)) {
      const colour = over(
        [...foreground.slice(0, 3), foreground[3] * opacity(element)],
        backdrop,
      );
      const value = ratio(colour, backdrop);
      if (value < needed) {
        problems.push(
          `${describe(element)} "${text.slice(0, 40)}": ${value.toFixed(2)}:1, needs ${needed}:1`,
        );
        return;
      }
    }
  };

  for (const element of document.querySelectorAll("body *")) {
    if (!shown(element) || inactive(element)) continue;
    const style = getComputedStyle(element);
    const ownText = [...element.childNodes]
      .filter((node) => node.nodeType === Node.TEXT_NODE)
      .map((node) => node.textContent.trim())
      .join(" ")
      .trim();
    const size = parseFloat(style.fontSize);
    const large =
      size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ownText) check(element, parse(style.color), ownText, large ? 3 : 4.5);
    const field = element.matches(
      "input:not([type=checkbox]), textarea, select",
    );
    if (!field) continue;
    if (element.value === "" && element.placeholder) {
      const placeholder = parse(
        getComputedStyle(element, "::placeholder").color,
      );
      check(element, placeholder, `placeholder ${element.placeholder}`, 4.5);
    }
    const frame = parse(style.borderTopColor);
    const inside = backdrops(element)[0];
    const outside = backdrops(element.parentElement)[0];
    for (const [where, backdrop] of [
      ["inside", inside],
      ["outside", outside],
    ]) {
      const value = ratio(over(frame, backdrop), backdrop);
      if (value < 3)
        problems.push(
          `${describe(element)} frame ${where}: ${value.toFixed(2)}:1, needs 3:1`,
        );
    }
  }
  return problems;
}

// Elements that stick out of the window sideways, boxes that scroll sideways inside, and
// whether the page itself scrolls sideways. Only code blocks and tables may be wider than their
// box: they scroll by themselves.
export function sidewaysProblems() {
  const width = document.documentElement.clientWidth;
  const problems = [];
  if (document.documentElement.scrollWidth > width)
    problems.push(
      `the page scrolls sideways: ${document.documentElement.scrollWidth}px`,
    );
  const name = (element) =>
    `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/)[0]} "${(element.textContent ?? "").trim().slice(0, 40)}"`;
  for (const element of document.querySelectorAll("body *")) {
    if (element.getClientRects().length === 0) continue;
    if (element.parentElement?.closest("pre, .table-scroll")) continue;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || box.bottom < 0) continue;
    if (box.right > width + 0.5 || box.left < -0.5)
      problems.push(
        `${name(element)} spans ${Math.round(box.left)}..${Math.round(box.right)}px`,
      );
    const overflow = getComputedStyle(element).overflowX;
    const scroller = overflow === "auto" || overflow === "scroll";
    if (
      scroller &&
      !element.matches("pre, .table-scroll") &&
      element.scrollWidth > element.clientWidth + 1
    )
      problems.push(
        `${name(element)} scrolls sideways: ${element.scrollWidth} > ${element.clientWidth}px`,
      );
  }
  return problems;
}
